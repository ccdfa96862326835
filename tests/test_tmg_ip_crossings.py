"""The TMG network master where its operations cross: the base driver's
close with a hardware stream running, and a stream stop beside a
data-storage upload, on the TMG and the Balluff masters."""
import threading

import pytest

import velkor.base.Toolkin as T
from copy_support import late_copies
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


CONTENT = (0x123, 0x456789, 0x11223344, [(0x40, 0), (0x41, 1)], {0x40: {0: b"\xaa\xbb"}, 0x41: {1: bytes(range(20))}},
           None)
NEW_CONTENT = (0x123, 0x456789, 0x55667788, [(0x40, 0), (0x41, 1)],
               {0x40: {0: b"\xcc\xdd"}, 0x41: {1: bytes(range(100, 120))}}, None)


def test_stream_stop_beside_a_data_storage_upload(crossing):
    # One thread starts and stops a hardware stream, another uploads the data
    # storage: the stop's confirmation goes to the stop, the chunks to the
    # upload, whichever thread sent last.
    base, master, peer = crossing
    # a time-out a loaded machine cannot reach: a time-out here is an answer
    # dropped or taken by the other operation, never a slow peer
    base.refreshOptions({"timeout": 1.0})
    assert base._udp.gettimeout() == 1.0
    peer.ports[2].dsImage = master._genDataStorageData(*CONTENT)
    expected = master.getDataStorage(2)
    assert expected == CONTENT[:5] + (None,)
    cycles, failures, uploads, stops = 12, [], [], []

    def streams():
        for _ in range(cycles):
            try:
                master.streamProcessDataStart(1, None, 50, False)
                assert wait_until(lambda: len(master._pdTable) >= 1)
                master.streamProcessDataStop()
                stops.append(True)
            except Exception as e:  # noqa: BLE001  (every failure is reported)
                failures.append(("stop", repr(e)))
                if master.isStreamingActive():
                    master.streamProcessDataStop()

    def upload():
        while len(stops) + len([f for f in failures if f[0] == "stop"]) < cycles:
            try:
                uploads.append(master.getDataStorage(2))
            except Exception as e:  # noqa: BLE001
                failures.append(("upload", repr(e)))
    threads = [threading.Thread(target=streams), threading.Thread(target=upload)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
        assert not t.is_alive(), "a stop or an upload still waits"
    assert failures == []
    assert len(stops) == cycles and uploads and all(u == expected for u in uploads)


def test_data_storage_uploads_beside_reads_on_a_duplicating_link(crossing):
    # Every answer comes again 1-30 ms later; one thread reads an ISDU
    # value, another uploads the data storage: no copy of a read's answer is
    # taken for a chunk, none of a chunk for a read's answer.
    import random
    base, master, peer = crossing
    peer.ports[2].dsImage = master._genDataStorageData(*CONTENT)
    peer.ports[1].params[(0x40, 0)] = b"\x07"
    expected = master.getDataStorage(2)
    rnd = random.Random(6)
    peer.copies = lambda: [rnd.uniform(0.001, 0.03)]
    for _ in range(50):  # until the link has shown it duplicates
        assert master.read(1, 0x40) == b"\x07"
        if getattr(base, "strayDatagrams", {}).get(A1):
            break
    assert base.strayDatagrams[A1] >= 1
    sent = len(peer.copyTimes)
    failures, uploads, reads, done = [], [], [], threading.Event()

    def read():
        while not done.is_set():
            try:
                reads.append(master.read(1, 0x40))
            except Exception as e:  # noqa: BLE001  (every failure is reported)
                failures.append(("read", repr(e)))

    reader = threading.Thread(target=read)
    reader.start()
    try:
        for _ in range(6):
            try:
                uploads.append(master.getDataStorage(2))
            except Exception as e:  # noqa: BLE001
                failures.append(("upload", repr(e)))
    finally:
        done.set()
        reader.join(30)
    assert not reader.is_alive()
    # a copy past the wait the driver had fitted to the copies before it
    # (one the peer's thread sent late: a loaded machine) is one no wait
    # could keep out
    late = late_copies(peer, sent)
    wrong = [r for r in reads if r != b"\x07"] + [u for u in uploads if u != expected]
    assert len(failures) + len(wrong) <= late, (failures, wrong, late)
    assert uploads and reads


def test_an_upload_takes_no_copy_of_the_chunks_of_the_upload_before(crossing):
    # The master answers an upload 150 ms after its request (it reads the
    # device), and every answer comes again 10 ms later.  An upload right
    # after another starts before the copies of the chunks before have
    # come: they carry the old image, and the master's answer to this one
    # comes long after them.  The data storage changes between the uploads.
    base, master, peer = crossing
    old, new = master._genDataStorageData(*CONTENT), master._genDataStorageData(*NEW_CONTENT)
    peer.ports[2].dsImage = old
    peer.ports[1].params[(0x40, 0)] = b"\x07"
    answer = peer._c16

    def slow(port, payload):
        threading.Event().wait(0.15)
        return answer(port, payload)
    peer._c16 = slow
    peer.copies = lambda: [0.01]
    for _ in range(50):  # until the link has shown it duplicates
        assert master.read(1, 0x40) == b"\x07"
        if getattr(base, "strayDatagrams", {}).get(A1):
            break
    assert base.strayDatagrams[A1] >= 1
    sent, wrong, timed_out = len(peer.copyTimes), [], 0
    uploads = [(old, CONTENT), (new, NEW_CONTENT)] * 3
    for image, content in uploads:
        peer.ports[2].dsImage = image
        try:
            got = master.getDataStorage(2)
        except T.DriverException as e:
            got = repr(e)
        except TimeoutError:
            # the slow answers not met within the attempts on a machine that
            # held the driver back: a failed upload, no copy taken
            timed_out += 1
            continue
        if got != content[:5] + (None,):
            wrong.append(got)
    # a copy past the wait the driver had fitted to the copies before it
    # (one the peer's thread sent late: a loaded machine) is one no wait
    # could keep out
    late = late_copies(peer, sent)
    assert len(wrong) <= late, (wrong, late)
    assert timed_out < len(uploads), "no upload ended"
