"""TCP listener base driver: listener threads shared by registrations,
stopped by the stop command, with a thread body as a family writes one."""
import socket
import threading
import time

import pytest

import velkor.base.Toolkin as T
import velkor.base._PortdevBase as B
from net_fixtures import frontend  # noqa: F401  (fixture)


class Listener(B.TcpListenerBaseDriver, B.IoddBaseDriver):
    @staticmethod
    def driverName():
        return "PUSH-Fam"

    def __init__(self, obey=True):
        B.IoddBaseDriver.__init__(self)
        B.TcpListenerBaseDriver.__init__(self, timeout=10.0)
        self.obey = obey
        self.received = []  # (peer ip, data)
        self.threads, self.ports, self.subscribed, self.periods = {}, {}, {}, {}

    def body(self, netAddr, sock):
        """Accepts pushes; ";" on a line of its own from the listen IP stops it."""
        sock.listen(5)
        while True:
            conn, (peer, _) = sock.accept()
            while True:
                data = conn.recv(1024)
                if not data:
                    conn.close()
                    break
                self.received.append((peer, data))
                if self.obey and peer == netAddr[0] and ";" in data.decode().split("\r\n"):
                    conn.close()
                    sock.close()
                    return

    def start(self, addr, port, netAddr, dtMs=None, shared=False):
        self._startListener(addr, port, netAddr, "event", self.threads, (addr, port), self.ports,
                            self.subscribed, self.body, dtMs, addr, self.periods, shared)

    def stop(self, addr, port, netAddr, shared=None):
        self._stopListener(addr, port, netAddr, "event", self.threads, (addr, port), self.ports,
                           self.subscribed, addr, self.periods, shared)


def free_port(ip):
    with socket.socket() as s:
        s.bind((ip, 0))
        return s.getsockname()[1]


def push(net, data, source="127.0.0.81"):
    """Sends data from `source`, once the body listens (it is given an unlistening socket)."""
    for _ in range(200):
        with socket.socket() as s:
            s.bind((source, 0))
            try:
                s.connect(net)
            except ConnectionRefusedError:
                threading.Event().wait(0.01)
                continue
            s.sendall(data)
            return
    raise AssertionError("the listener never listened")


def wait_for(cond):
    deadline = time.monotonic() + 20
    tick = threading.Event()
    while not cond() and time.monotonic() < deadline:
        tick.wait(0.01)  # not time.sleep, which some tests count
    return cond()


@pytest.fixture
def drv(frontend):
    d = Listener()
    yield d
    for net in list(d.threads):  # end what a test left running
        d.ports[net] = ["x"]
        d._stopListener("x", 0, net, "event", d.threads, "x", d.ports, None)


def test_registrations_share_one_listener_until_the_last_stop(drv, frontend):
    net = ("127.0.0.80", free_port("127.0.0.80"))
    drv.start("127.0.0.90", 1, net, dtMs=100)
    thread = drv.threads[net]
    assert thread.is_alive() and not thread.daemon
    drv.start("127.0.0.91", 2, net, dtMs=50)
    assert drv.threads[net] is thread
    with pytest.raises(T.DriverException) as e:
        drv.start("127.0.0.90", 1, net)
    assert str(e.value) == "event listener already active for 127.0.0.90 port 1: 127.0.0.80:%d" % net[1]
    drv.start("127.0.0.90", 1, net, shared=True)  # accepted again, listed twice
    assert drv.ports[net] == [("127.0.0.90", 1), ("127.0.0.91", 2), ("127.0.0.90", 1)]
    assert drv.subscribed == {"127.0.0.90": [1, 1], "127.0.0.91": [2]}
    push(net, b"event data")
    assert wait_for(lambda: drv.received == [("127.0.0.81", b"event data")])
    for addr, port in [("127.0.0.90", 1), ("127.0.0.91", 2)]:
        drv.stop(addr, port, net)
        assert drv.threads[net] is thread and thread.is_alive()
    drv.stop("127.0.0.90", 1, net)
    assert net not in drv.threads and not thread.is_alive()
    assert drv.periods == {"127.0.0.91": 50}  # only the stopping registration's period goes
    assert drv.ports == {net: []} and drv.subscribed == {"127.0.0.90": [], "127.0.0.91": []}
    # The stop command came from the listen IP itself.
    assert drv.received[-1] == ("127.0.0.80", b";")
    debug = frontend._logger.texts("debug")
    assert debug[0] == "PUSH-Fam starting event listener at 127.0.0.80:%d" % net[1]
    assert debug[1].startswith("PUSH-Fam: Using TCP socket ")
    assert debug[-1] == "PUSH-Fam stopping event listener at 127.0.0.80:%d" % net[1]


def test_stop_command_from_another_host_is_only_data(drv):
    net = ("127.0.0.80", free_port("127.0.0.80"))
    drv.start("127.0.0.90", 1, net)
    push(net, b";", source="127.0.0.82")
    assert wait_for(lambda: drv.received == [("127.0.0.82", b";")])
    assert drv.threads[net].is_alive()
    drv.stop("127.0.0.90", 1, net)
    assert net not in drv.threads


def test_listener_shared_with_other_kinds(drv):
    net = ("127.0.0.80", free_port("127.0.0.80"))
    timers = {net: [("127.0.0.90", 3)]}
    drv.start("127.0.0.90", 1, net)
    drv.stop("127.0.0.90", 1, net, shared=[drv.ports, timers, {}])
    assert drv.threads[net].is_alive()
    timers[net] = []
    drv.start("127.0.0.90", 1, net)  # registers on the running listener
    drv.stop("127.0.0.90", 1, net, shared=[drv.ports, timers, {}])
    assert net not in drv.threads


def test_stop_refusals_change_nothing(drv):
    net = ("127.0.0.80", free_port("127.0.0.80"))
    drv.ports[net] = [("127.0.0.90", 1)]
    with pytest.raises(T.DriverException, match=r"^event listener not started: 127.0.0.80:%d$" % net[1]):
        drv.stop("127.0.0.90", 1, net)
    drv.start("127.0.0.90", 1, net)  # not running: registers without a check
    assert drv.ports[net] == [("127.0.0.90", 1)] * 2
    with pytest.raises(T.DriverException,
                       match=r"^event listener not active for 127.0.0.91 port 2: 127.0.0.80:%d$" % net[1]):
        drv.stop("127.0.0.91", 2, net)
    assert drv.ports[net] == [("127.0.0.90", 1)] * 2


@pytest.fixture
def pauses(monkeypatch):
    slept = []
    monkeypatch.setattr(time, "sleep", slept.append)
    return slept


def test_taken_port_makes_five_bind_attempts(drv, frontend, pauses):
    with socket.socket() as holder:
        holder.bind(("127.0.0.80", 0))
        holder.listen(1)
        net = holder.getsockname()
        drv.start("127.0.0.90", 1, net, dtMs=10)
    assert pauses == [1.0] * 4
    assert drv.threads == {} and drv.periods == {} and drv.subscribed == {}
    assert drv.ports == {net: [("127.0.0.90", 1)]}
    (error,) = frontend._logger.texts("error")
    assert error.startswith("PUSH-Fam failed to start event listener at 127.0.0.80:%d: [Errno 98]" % net[1])


def test_stop_of_a_listener_whose_thread_has_ended(drv, frontend, pauses):
    net = ("127.0.0.80", free_port("127.0.0.80"))
    drv.start("127.0.0.90", 1, net)
    drv.start("127.0.0.91", 1, net)
    push(net, b";", source="127.0.0.80")  # the body ends on its own
    assert wait_for(lambda: not drv.threads[net].is_alive())
    drv.stop("127.0.0.90", 1, net)
    drv.stop("127.0.0.91", 1, net)
    assert pauses == [1.0] * 4
    assert frontend._logger.texts("error") == [
        "PUSH-Fam failed to stop event listener: connect to 127.0.0.80:%d" % net[1]]
    assert net in drv.threads  # still counts as running
    del drv.threads[net]


def test_callback_address(drv):
    assert B.TcpListenerBaseDriver._initCallbackIp("127.0.0.85") == "127.0.0.1"
    with pytest.raises(socket.gaierror):
        B.TcpListenerBaseDriver._initCallbackIp("no-such-host.invalid")


def test_start_without_a_frontend_fails_after_registering(monkeypatch):
    monkeypatch.setattr(T.CommonDriverManager, "iodd", None)
    d = Listener()
    net = ("127.0.0.80", free_port("127.0.0.80"))
    with pytest.raises(AttributeError):
        d.start("127.0.0.90", 1, net)
    assert d.ports == {net: [("127.0.0.90", 1)]} and d.threads == {}
