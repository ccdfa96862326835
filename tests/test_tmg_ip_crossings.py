"""The TMG network master where its operations cross: the base driver's
close with a hardware stream running, and a stream stop beside a
data-storage upload, on the TMG and the Balluff masters."""
import pytest

import velkor.base.Toolkin as T
from peers.balluff_web import BalluffWeb
from tmg_ip_setup import A1, QUICK, P, new_base, peers, registry, frontend  # noqa: F401
from scripted_stream_master import wait_until

STOP = 0x1E
DISCONNECT = 0x9A


@pytest.fixture(params=["TMG", "Balluff"])
def crossing(request, registry, peers):
    """(base driver, connected master, its peer) of either master kind."""
    web = None
    if request.param == "Balluff":
        peer = peers(A1, vid=888, did=18)
        web = BalluffWeb(A1)
    else:
        peer = peers(A1)
    base = new_base()
    master = base.getMaster(A1, options={"TMG-IP": QUICK}, connect=True)
    assert isinstance(master, P.BalluffMasterDriver) == (request.param == "Balluff")
    yield base, master, peer
    if registry.checkBaseDriverActive(P.TmgIpBaseDriver):
        if master.connected():
            master.disconnect(force=True)
        base.close()
    if web:
        web.close()


def test_close_with_a_hardware_stream_running(crossing, registry):
    base, master, peer = crossing
    master.streamProcessDataStart(1, None, 50, False)
    assert wait_until(lambda: len(master._pdTable) >= 3)
    timer = master._pdTimer
    peer.requests.clear()
    base.close()
    # the stream's stop and the disconnect went out over the open socket, in that order
    codes = [r[3] for r in peer.requests]
    assert STOP in codes and DISCONNECT in codes and codes.index(STOP) < codes.index(DISCONNECT)
    assert peer._stream is None
    assert not master.connected() and not master.isStreamingActive() and master._pdTimer is None
    assert not registry.checkBaseDriverActive(P.TmgIpBaseDriver)
    assert not registry.checkMasterDriver(A1) and not registry.checkActiveMasterDriver(A1)
    timer.join(5)
    assert not timer.is_alive()
    new_base().close()  # accepted: nothing of the old one is left


def test_close_finishes_when_one_master_fails_its_disconnect(crossing, registry, monkeypatch):
    base, master, peer = crossing

    def failing(*args, **kwargs):
        raise T.DriverException("disconnect failed")
    monkeypatch.setattr(type(master), "disconnect", failing)
    with pytest.raises(T.DriverException, match="^disconnect failed$"):
        base.close()
    # the error is reported after the rest is closed: nothing stays registered, the socket is closed
    assert not registry.checkBaseDriverActive(P.TmgIpBaseDriver)
    assert not registry.checkMasterDriver(A1) and not registry.checkActiveMasterDriver(A1)
    assert base._udp is None
    new_base().close()
