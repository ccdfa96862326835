"""Simulated device: the state built from the description (direct parameter
page 1, identification without description file, data-storage lists,
process-data lengths), the device reset, and the state guards."""
import struct

import pytest

from simdev import D, M, T, Mode, base, frontend, master, sim  # noqa: F401


def content_core(base, desc):
    return M.Sim(None, None, desc, base, content=True).core


def page(core):
    return core.data[0]


def test_device_without_description_gets_the_fixed_identity(base, master):
    core = content_core(base, D.without_description())
    p = page(core)
    assert core.vendorId == master.getMasterInfo()["Vendor ID"]  # one maker's vendor ID
    assert (core.deviceId, core.pdInByteLength, core.pdOutByteLength, core._isduSupport) == (3, 2, 2, True)
    assert (p[1], p[2], p[3], p[4], p[5], p[6]) == (0x18, 0x18, 1, 0x11, 0x50, 0x10)
    assert p[7:12] == bytes([core.vendorId >> 8, core.vendorId & 255, 0, 0, 3])
    texts = [core.data[i].rstrip(b"\0").decode() for i in range(16, 25)]
    assert texts == ["Velkor UG", "Sparvel", "IODD-less Simulator", "simNoIODD", "Simulation without IODD",
                     "12345678", "N001", base.getDriverVersion(), "sim"]


def profile(ms=None, sio=True):
    if ms is None:
        return None
    return {"TransportLayers": {"PhysicalLayer": {"minCycleTime": ms * 1000, "sioSupported": sio}}}


@pytest.mark.parametrize("kw, expected", [
    # cycle-time codes, ties of the multiplier going to the even integer
    (dict(commnetprofile=profile(6.3)), {1: 0x3F, 2: 0x3F}),
    (dict(commnetprofile=profile(6.4)), {1: 0x40, 2: 0x40}),
    (dict(commnetprofile=profile(10)), {2: 0x49}),
    (dict(commnetprofile=profile(32)), {2: 0x80}),
    (dict(commnetprofile=profile(50)), {2: 0x8B}),
    (dict(commnetprofile=profile(132.8)), {2: 0xBF}),
    (dict(commnetprofile=profile(0.25)), {2: 0x02}),
    (dict(commnetprofile=profile(0.45)), {2: 0x04}),
    # no profile: cycle times keep the page defaults, no SIO bit
    (dict(commnetprofile=None), {1: 0, 2: 0, 5: 0x82}),
    # process-data length bytes
    (dict(pdInLen=24, commnetprofile=profile(2.4, sio=True)), {5: 0xC2, 6: 0x10}),
    (dict(pdInLen=0, pdOutLen=0, commnetprofile=profile(2.4, sio=True)), {5: 0, 6: 0}),
    (dict(pdInLen=8, pdOutLen=24, commnetprofile=profile(2.4, sio=False)), {5: 8, 6: 0x82}),
    # ISDU support from the M-sequence capability
    (dict(msequencecap=0x10), {3: 0x10, "isdu": False}),
    (dict(msequencecap=0x11), {3: 0x11, "isdu": True}),
    (dict(msequencecap=None), {3: 1, "isdu": True}),  # more than two variables
    (dict(revision=1.0), {4: 0x10}),
])
def test_page1_from_the_description(base, kw, expected):
    core = content_core(base, D.described(**kw))
    p = page(core)
    for pos, value in expected.items():
        if pos == "isdu":
            assert core._isduSupport is value
        else:
            assert p[pos] == value, pos


def test_isdu_support_of_a_small_description(base):
    core = content_core(base, D.small_page_table())
    assert core._isduSupport is False and page(core)[3] == 0


def ds_lists(core):
    rec = core.data[3]
    return rec, rec[10:]


@pytest.mark.parametrize("n, listIndexes, lists", [
    (70, (), [3]),
    (71, (90,), [3, 90]),
    (150, (80,), [3, 80, 81]),
])
def test_data_storage_lists(base, n, listIndexes, lists):
    desc = D.with_ds_entries(n, listIndexes)
    core = content_core(base, desc)
    rec = core.data[3]
    size = sum(desc._getSizeBytes(i, s) for i, s in desc._dsIndexes)
    assert struct.unpack(">I", rec[2:6])[0] == size
    assert rec[6:10] == b"\0\0\0\0"
    chunks = [rec[10:]] + [core.data[i] for i in lists[1:]]
    entries = []
    for k, chunk in enumerate(chunks):
        count = min(70, n - 70 * k)
        assert len(chunk) == 3 * count + 2
        nxt = struct.unpack(">H", chunk[-2:])[0]
        assert nxt == (lists[k + 1] if k + 1 < len(lists) else 0)
        entries += [struct.unpack(">hb", chunk[3 * j:3 * j + 3]) for j in range(count)]
    assert entries == [tuple(e) for e in desc._dsIndexes]


@pytest.mark.parametrize("entries, error", [
    ([(1, 2, 3)], ValueError),          # not a pair
    ([(40000, 0)], Exception),          # index beyond 16 bits signed
])
def test_data_storage_list_refusals(base, entries, error):
    desc = D.described(dsIndexes=entries)
    desc._variables[40000] = D.simple("Big", "UIntegerT", 8)
    with pytest.raises(error):
        content_core(base, desc)


def test_more_than_seventy_entries_need_a_continuation_index(base):
    with pytest.raises(IndexError):
        content_core(base, D.with_ds_entries(71, ()))


def test_set_pd_len_and_class_types(base):
    core = content_core(base, D.described())
    core._setPdLen({"in": {"bitLen": 9}, "out": None})
    assert (core.pdInByteLength, core.pdOutByteLength, core.pdIn) == (2, 0, [bytearray(2)])
    for obj in (M.SimCommon, M.Sim, M.SimCore, core):
        assert obj.getBaseDriverType() is M.SimBaseDriver
        assert obj.getMasterDriverType() is M.SimMasterDriver
    assert M.SimCore.ParamState.UPLOAD == 1 and M.SimCore.ParamState(2) is M.SimCore.ParamState.DOWNLOAD


def test_device_reset_keeps_the_store_object_hooks_and_blob(base):
    core = content_core(base, D.blob_device())
    store = core.data
    calls = []
    core.setWriteCallback(-1, 0, lambda *a: calls.append(a))
    core.setBlobRead(5, b"abc")
    core.write(65, 0, b"\x09")
    core._blockWriteData[66] = b"\0\1"
    core.write(2, 0, b"\x80")  # device reset
    assert core.data is store and 65 not in store and 2 not in store and 0 in store and 3 in store
    assert core._blockWriteData == {} and core._blockparamState == M.SimCore.ParamState.INACTIVE
    assert core.getBlobWritten(-5) == b"abc" and (-1, 0) in core._writeCallback
    # without a master the due callback cannot be given its address: logged, the write succeeds
    assert calls == [] and core.iodd._logger.lines[-1].startswith("ERROR: Simulator write callback error: ")


# ---- guards

def test_guards_of_an_attached_and_a_removed_device(frontend, sim):
    base, master = sim
    dev = master.createSimDevice(1, D.described())
    core = dev.core
    assert core.hasIolink() == 2 and core.isValid() and dev.isValid()
    dev.connect()
    with pytest.raises(T.LinquoException, match=r"^Simulation device has active connection: sim port 1\. Use force"):
        core._checkActiveConnection(False)
    core._checkActiveConnection(True)
    master.unplug(force=True)
    with pytest.raises(T.SimNotPluggedinException, match="Simulation device or master not plugged in"):
        core._checkPluggedIn()
    master.plugin()
    master.removeSimDevice(dev, force=True)
    assert not core.isValid() and not dev.isValid()
    with pytest.raises(T.DriverException, match="^Simulation device is invalid$"):
        core.checkValid()
    with pytest.raises(T.DriverException, match="^Simulation device is invalid$"):
        core.read(65)


def test_closed_base_driver_invalidates_devices(frontend):
    base = M.SimBaseDriver()
    dev = M.Sim(None, None, D.described(), base)
    assert dev.isValid()
    base.close()
    assert not dev.isValid() and dev.core.hasIolink() == 2
    with pytest.raises(T.DriverException, match="^Simulation device is invalid$"):  # removed with it
        dev.checkValid()
