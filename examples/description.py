"""An example of the device-description object a front-end gives a simulated
device (``Sim``): the parsed description of one IO-Link device, reduced to the
members the simulator calls.  Tests and the demo import it from here; nothing
of the package does.

Variables are mappings with "subIdxSupport", "rw", "type", "bitLen" and, for
records, "record" (items with "subIdx", "bitOffs", "bitLen", "type", optional
"rw"), for arrays "array" ("type", "bitLen", "count").  Values encode
big-endian; an item's ``bitOffs`` counts from the least significant end.

Builders: ``described()``, ``without_description()``, ``blob_device()``,
``with_ds_entries(n)``, ``small_page_table()``.
"""
import struct
import zlib

import bitstring

ERRORS = {
    1: "No IO-Link communication",
    0x8000: "Application error",
    0x8011: "Index not available",
    0x8012: "Subindex not available",
    0x8020: "Service temporarily not available",
    0x8021: "Service temporarily not available - local control",
    0x8022: "Service temporarily not available - device control",
    0x8023: "Access denied",
    0x8030: "Parameter value out of range",
    0x8031: "Parameter value above limit",
    0x8032: "Parameter value below limit",
    0x8033: "Parameter length overrun",
    0x8034: "Parameter length underrun",
    0x8035: "Function not available",
    0x8036: "Function temporarily unavailable",
    0x8040: "Invalid parameter set",
}
ERROR_CODES = {text: code for code, text in ERRORS.items()}

PAGE_NAMES = ["Master Command", "Master Cycle Time", "Min Cycle Time", "M-Sequence Capability",
              "Revision ID", "Process Data In", "Process Data Out", "Vendor ID 1", "Vendor ID 2",
              "Device ID 1", "Device ID 2", "Device ID 3", "Function ID 1", "Function ID 2",
              "Reserved", "System Command"]
IDENT_NAMES = ["vendorName", "vendorText", "productName", "productId", "productText", "serialNumber",
               "hardwareRevision", "firmwareRevision", "applicationSpecificTag"]
SYSTEM_COMMANDS = [1, 2, 3, 4, 5, 6, 128, 129, 130]


class ValueRefused(ValueError):
    """A value the description does not allow."""


# ---- variable builders

def simple(name, typ, bits, rw="rw", default=None, rng=None, values=None):
    v = {"name": name, "type": typ, "bitLen": bits, "rw": rw, "subIdxSupport": False}
    if default is not None:
        v["default"] = default
    if rng is not None:
        v["range"] = rng
    if values is not None:
        v["values"] = list(values)
    return v


def record(name, items, rw="rw", bits=None):
    """items: (name, type, bitLen[, rw]) from the most significant end, packed."""
    total = bits if bits is not None else sum(i[2] for i in items)
    rec, offs = {}, total
    for k, it in enumerate(items, 1):
        offs -= it[2]
        item = {"name": it[0], "subIdx": k, "bitOffs": offs, "bitLen": it[2], "type": it[1]}
        if len(it) > 3 and it[3]:
            item["rw"] = it[3]
        rec[it[0]] = item
    return {"name": name, "type": "RecordT", "bitLen": total, "rw": rw, "subIdxSupport": True, "record": rec}


def array(name, typ, bits, count, rw="rw"):
    return {"name": name, "type": "ArrayT", "bitLen": bits * count, "rw": rw, "subIdxSupport": True,
            "array": {"type": typ, "bitLen": bits, "count": count}}


# ---- value codec

def _encode_simple(typ, bits, value):
    if typ == "BooleanT":
        return bitstring.Bits(uint=1 if value else 0, length=bits)
    if typ == "UIntegerT":
        return bitstring.Bits(uint=int(value or 0), length=bits)
    if typ == "IntegerT":
        return bitstring.Bits(int=int(value or 0), length=bits)
    if typ == "Float32T":
        return bitstring.Bits(float=float(value or 0), length=32)
    if typ == "StringT":
        raw = (value or "").encode("utf-8") if isinstance(value, str) else bytes(value or b"")
        if len(raw) * 8 > bits:
            raise ValueRefused("String too long")
        return bitstring.Bits(raw.ljust(bits // 8, b"\0"))
    if typ == "OctetStringT":
        raw = bytes(value or b"")
        if len(raw) * 8 > bits:
            raise ValueRefused("Octet string too long")
        return bitstring.Bits(raw.ljust(bits // 8, b"\0"))
    raise ValueRefused("Unknown type %s" % typ)


def _decode_simple(typ, bits):
    if typ == "BooleanT":
        return bool(bits.uint) if len(bits) else False
    if typ == "UIntegerT":
        return bits.uint
    if typ == "IntegerT":
        return bits.int
    if typ == "Float32T":
        return bits.float
    if typ == "StringT":
        return bits.bytes.rstrip(b"\0").decode("utf-8", "replace")
    return bits.bytes


def _zeros(n):
    return bitstring.Bits(bytes((n + 7) // 8))[:n]


def _whole(bits, length):
    """Right-aligned in whole bytes."""
    pad = (-length) % 8
    return _zeros(pad) + bits if pad else bits


class Profiles:
    def __init__(self, ids=()):
        self.ids = list(ids)

    def has(self, pid):
        return pid in self.ids

    def getIDs(self):
        return list(self.ids)

    def _crc(self, data):
        return zlib.crc32(bytes(data)) & 0xFFFFFFFF


class Recorder:
    def __init__(self):
        self.calls = []


class RecordingLogger:
    """Keeps log lines; the level operations of the front-end's Logger."""

    def __init__(self):
        self.lines = []

    def _add(self, head, msg, args):
        self.lines.append(head + (msg % args if args else msg))

    def error(self, msg, *args):
        self._add("ERROR: ", msg, args)

    def warning(self, msg, *args):
        self._add("WARNING: ", msg, args)

    def info(self, msg, *args):
        self._add("INFO: ", msg, args)

    def rw(self, msg, *args):
        self._add("R/W: ", msg, args)

    def debug(self, msg, *args):
        self._add("DEBUG: ", msg, args)

    def __getattr__(self, name):  # the other levels
        return lambda msg, *args: self._add(name.upper() + ": ", msg, args)


class RecordingErrorHandler:
    def __init__(self):
        self.errors = []

    def handleError(self, error, mode=None, errInfo=None):
        self.errors.append((error, mode))


class DataStorage:
    """The front-end's data-storage accessor of a device (recorders)."""

    class Content:
        def __init__(self, vendorId, deviceId, checksum, indexList, data, ds0):
            self.vendorId, self.deviceId, self.checksum = vendorId, deviceId, checksum
            self.indexList, self._data, self._ds0 = indexList, data, ds0

    def __init__(self, desc):
        self.desc = desc
        self.calls = []

    def readDevice(self):
        self.calls.append(("readDevice",))
        dev = self.desc._dev
        data = {pair: dev.read(*pair) for pair in self.desc._dsIndexes}
        return self.Content(dev.vendorId, dev.deviceId, self.checksum, list(self.desc._dsIndexes), data,
                            dev.read(3))

    @property
    def checksum(self):
        return self.desc._dev.read(3, 4)

    def writeDevice(self, image):
        self.calls.append(("writeDevice", image))
        for (index, sub), value in image.items():
            self.desc._dev.write(index, sub, value)

    def _genDs(self, *args):
        self.calls.append(("_genDs",) + args)
        return dict(args[0])


class _MasterSide:
    def __init__(self, ds):
        self.dataStorage = ds


class Description:
    """A parsed device description, as the simulator sees it."""

    def __init__(self, variables, identity=None, ioddFile="devices/Velkor-Sample-IODD1.1.xml", revision=1.1,
                 pdInLen=24, pdOutLen=16, msequencecap=0x11, commnetprofile=None, dsIndexes=(),
                 simDsListIndexes=(), profiles=(), variants=None, blobIds=(), pdSel=None, driverOptions=None,
                 pdIn=None, pdOut=None):
        self.ioddFile = ioddFile
        self._identity = dict(identity or {})
        self._revision = revision
        self._variables = dict(variables)
        self._commnetprofile = commnetprofile
        self._pdInLen, self._pdOutLen, self._msequencecap = pdInLen, pdOutLen, msequencecap
        self._dsIndexes = list(dsIndexes)
        self._simDsListIndexes = list(simDsListIndexes)
        self.ioddVariants = dict(variants or {})
        self._pdSelIndex, self._pdSelSubIndex, self._pdCondValues = pdSel or (None, 0, [])
        self._pd = {"in": pdIn, "out": pdOut}
        self._isSimDevice = False
        self.profiles = Profiles(profiles)
        self._blobIds = list(blobIds)
        self.driverOptions = driverOptions
        self._logger = RecordingLogger()
        self._errorHandler = RecordingErrorHandler()
        self.selectCalls = 0
        self.dataStorage = DataStorage(self)
        self.master = _MasterSide(self.dataStorage)
        # members the simulator sets
        self._dev = self._simdrv = self._mastercore = None

    # ---- members the simulated master uses
    def _readDeviceIdentification(self, identIndexes=None):
        return self._dev.getDeviceInfo(identIndexes if identIndexes is not None else range(16, 25))

    def _readPage1(self):
        from velkor.base._PortdevBase import Portdev
        return Portdev.parseDirectParameterPage(self._dev.read(0))[0]

    def _checkInspectionLevelWrongDev(self):
        return False

    def _checkLostDev(self):
        return False

    def setBlobRead(self, bid, data):
        return self._dev.setBlobRead(bid, data)

    def getBlobWritten(self, bid):
        return self._dev.getBlobWritten(bid)

    def selectProcessData(self):
        self.selectCalls += 1

    # ---- process data: what streaming, recording and plotting ask
    def getProcessDataSelection(self):
        """The selected process-data layout (this description has one)."""
        return self._pd["in"] is not None or self._pd["out"] is not None

    def _getProcessDataInfoEx(self, selection, direction):
        """The process-data variable of "in" or "out", None without one."""
        return self._pd.get(direction) if selection else None

    def getProcessDataInfo(self, direction):
        return self._getProcessDataInfoEx(self.getProcessDataSelection(), direction.lstrip("."))

    def getProcessDataFields(self, selection, direction):
        """The fields of a record layout by subindex, most significant first."""
        var = self.getProcessDataInfo(direction)
        if not var or var["type"] != "RecordT":
            return {}
        items = sorted(var["record"].values(), key=lambda it: -it["bitOffs"])
        return {it["subIdx"]: dict(it) for it in items}

    def _parseProcessDataIn(self, raw, readNamedValues=None):
        """One input sample decoded: field name -> number for a record."""
        var = self._pd["in"]
        if var is None:
            raise ValueRefused("No process data in")
        bits = bitstring.Bits(bytes(raw))
        if len(bits) != var["bitLen"]:
            raise ValueRefused("Process data in of %d bits, expected %d" % (len(bits), var["bitLen"]))
        return self._decode(var, bits)

    # ---- lookups
    def _getIndexVar(self, index):
        return self._variables.get(index)

    def _getVar(self, index):
        return self._variables[index]

    def _item(self, var, subIdx):
        if var["type"] == "RecordT":
            for it in var["record"].values():
                if it["subIdx"] == subIdx:
                    return it
            return None
        if var["type"] == "ArrayT":
            a = var["array"]
            return {"name": "%s[%d]" % (var["name"], subIdx), "subIdx": subIdx, "type": a["type"],
                    "bitLen": a["bitLen"], "bitOffs": (a["count"] - subIdx) * a["bitLen"]}
        return None

    def _getVariableEx(self, index, subIdx=0, ex=True):
        var = self._variables[index]
        if not subIdx:
            return var, None, True, var["name"]
        item = self._item(var, subIdx)
        flag = item is not None or var["type"] == "ArrayT"
        return var, item, flag, item["name"] if item else None

    def _getRecSubName(self, var, subIdx):
        item = self._item(var, subIdx)
        if item is None:
            raise KeyError(subIdx)
        return item["name"]

    def getRecordFieldNames(self, index, sort=False):
        var = self._variables[index]
        items = sorted(var["record"].values(), key=lambda it: -it["bitOffs"])
        return [it["name"] for it in items]

    def _getSizeBytes(self, index, subIdx=0):
        var = self._variables[index]
        bits = var["bitLen"] if not subIdx else self._item(var, subIdx)["bitLen"]
        return (bits + 7) // 8

    def _getValues(self, index, subIdx=0):
        var = self._variables[index]
        if subIdx:
            var = self._item(var, subIdx)
        return list(var.get("values", []))

    def getValues(self, index, subIdx=0):
        if index == 49:
            return list(self._blobIds)
        return self._getValues(index, subIdx)

    def _getDefaultValue(self, index, subIdx=0, zero=False, *more):
        var = self._variables[index]
        if index == 0:
            return {name: 0 for name in PAGE_NAMES}
        target = self._item(var, subIdx) if subIdx else var
        if target is None:
            return None
        if "default" in target:
            return target["default"]
        if not zero:
            return None
        typ = target["type"]
        if typ == "RecordT":
            return {name: self._getDefaultValue(index, it["subIdx"], True) for name, it in var["record"].items()}
        if typ == "ArrayT":
            return [0] * var["array"]["count"]
        if typ in ("StringT",):
            return ""
        if typ == "OctetStringT":
            return b""
        return 0

    # ---- codec
    def _check(self, var, value, allowUndefinedValues):
        rng = var.get("range")
        if rng is not None and not rng[0] <= value <= rng[1]:
            raise ValueRefused("Value %s out of range %s..%s" % (value, rng[0], rng[1]))
        values = var.get("values")
        if values and not allowUndefinedValues and value not in values:
            raise ValueRefused("Value %s not allowed" % (value,))

    def _encode(self, var, value, check, allowUndefinedValues):
        typ = var["type"]
        if typ == "RecordT":
            bits = bitstring.BitArray(_zeros(var["bitLen"]))
            for name, it in var["record"].items():
                v = (value or {}).get(name, 0 if it["type"] not in ("StringT", "OctetStringT") else b"")
                enc = self._encode(it, v, check, allowUndefinedValues)
                if it["type"] == "OctetStringT" and len(enc) < it["bitLen"]:
                    enc = enc + _zeros(it["bitLen"] - len(enc))
                start = var["bitLen"] - it["bitOffs"] - it["bitLen"]
                bits[start:start + it["bitLen"]] = enc[-it["bitLen"]:] if len(enc) >= it["bitLen"] else enc
            return bitstring.Bits(bits)
        if typ == "ArrayT":
            a = var["array"]
            out = bitstring.Bits()
            for v in list(value or [0] * a["count"]):
                out += self._encode(a, v, check, allowUndefinedValues)
            return out
        if check and typ not in ("StringT", "OctetStringT"):
            self._check(var, value, allowUndefinedValues)
        if typ == "UIntegerT" and not 0 <= int(value or 0) < (1 << var["bitLen"]):
            raise ValueRefused("Value %s does not fit %d bits" % (value, var["bitLen"]))
        return _encode_simple(typ, var["bitLen"], value)

    def _getWriteData(self, index, subIdx, value, allow=None, allowUndefinedValues=False, doLog=True):
        var = self._variables[index]
        target = self._item(var, subIdx) if subIdx else var
        bits = self._encode(target, value, not allow, allowUndefinedValues)
        return _whole(bits, len(bits)), value

    def _parseIoddData(self, bits, var, accMode=None, subIdx=0, name=None, a=False, b=False):
        bits = bitstring.Bits(bits)
        target = var
        if subIdx and var["type"] in ("RecordT", "ArrayT"):
            target = self._item(var, subIdx)
            start = var["bitLen"] - target["bitOffs"] - target["bitLen"]
            bits = bits[start:start + target["bitLen"]]
        return self._decode(target, bits)

    def _decode(self, var, bits):
        typ = var["type"]
        if typ == "RecordT":
            out = {}
            for name, it in var["record"].items():
                start = var["bitLen"] - it["bitOffs"] - it["bitLen"]
                out[name] = self._decode(it, bits[start:start + it["bitLen"]])
            return out
        if typ == "ArrayT":
            a = var["array"]
            return [self._decode(a, bits[k * a["bitLen"]:(k + 1) * a["bitLen"]]) for k in range(a["count"])]
        if typ not in ("StringT", "OctetStringT") and len(bits) > var["bitLen"]:
            bits = bits[-var["bitLen"]:]
        return _decode_simple(typ, bits)

    # ---- reads of the front-end (used by SimData and identification)
    def _readEx(self, var, subIdx=0, data=None):
        index = var if isinstance(var, int) else next(i for i, v in self._variables.items() if v["name"] == var)
        raw = self._readRawEx(index, subIdx, data)
        if raw is None:
            return None
        return self._parseIoddData(bitstring.Bits(raw), self._variables[index], None, subIdx)

    def _readRawEx(self, index="??", subIdx=0, data=None):
        if data is not None:
            return data.get(index)
        return self._dev.read(index, subIdx) if self._dev is not None else None

    def help(self, name="?", subIdx=0, doPrint=True):
        return "help on %s/%s" % (name, subIdx)

    # ---- errors
    def _getError(self, text):
        return ERROR_CODES[text]

    def _getErrorText(self, code):
        return ERRORS.get(code, "Unknown error 0x%04X" % code)


# ---- the variable set

def page1_variable():
    return record("DirectParameterPage1", [(n, "UIntegerT", 8) for n in PAGE_NAMES])


def ds_variable(entries):
    length = 3 * min(len(entries), 70) + 2
    return record("DataStorageIndex", [("DS Command", "UIntegerT", 8, "wo"), ("State Property", "UIntegerT", 8, "ro"),
                                       ("Data Storage Size", "UIntegerT", 32), ("Parameter Checksum", "UIntegerT", 32),
                                       ("Index List", "OctetStringT", 8 * length)])


def standard_variables(dsEntries=()):
    v = {
        0: page1_variable(),
        2: simple("SystemCommand", "UIntegerT", 8, rw="wo", values=SYSTEM_COMMANDS),
        12: record("DeviceAccessLocks", [("reserved", "UIntegerT", 12), ("LocalUI", "BooleanT", 1),
                                         ("DataStorage", "BooleanT", 1), ("LocalParam", "BooleanT", 1),
                                         ("ParamWriteAccess", "BooleanT", 1)]),
    }
    ds = ds_variable(dsEntries)
    ds["record"]["DS Command"]["values"] = [1, 2, 3, 4, 5]
    v[3] = ds
    for k, name in enumerate(IDENT_NAMES):
        v[16 + k] = simple(name, "StringT", 8 * 32, rw="rw" if k == 8 else "ro")
    return v


def device_variables():
    v = {
        40: simple("ProcessDataInput", "OctetStringT", 24, rw="ro"),
        41: simple("ProcessDataOutput", "OctetStringT", 16, rw="ro"),
        64: simple("Enable", "BooleanT", 1, default=False),
        65: simple("Count8", "UIntegerT", 8, default=7),
        66: simple("Setpoint", "UIntegerT", 16, default=1000),
        67: simple("Count32", "UIntegerT", 32),
        68: simple("Count64", "UIntegerT", 64),
        70: simple("Offset8", "IntegerT", 8, rng=(-100, 100)),
        71: simple("Offset16", "IntegerT", 16),
        72: simple("Offset32", "IntegerT", 32, rng=(-100000, 100000)),
        73: simple("Offset64", "IntegerT", 64),
        75: simple("Gain", "Float32T", 32, default=1.0),
        76: simple("Location", "StringT", 8 * 16, default="lab"),
        77: simple("Key", "OctetStringT", 8 * 8),
        78: simple("Serial", "StringT", 8 * 8, rw="ro", default="S-1"),
        79: simple("Password", "UIntegerT", 32, rw="wo"),
        80: record("Limits", [("low", "UIntegerT", 8), ("high", "UIntegerT", 8), ("hyst", "UIntegerT", 16)]),
        81: record("Mixed", [("set", "UIntegerT", 8, "rw"), ("status", "UIntegerT", 8, "ro"),
                             ("secret", "UIntegerT", 8, "wo"), ("plain", "UIntegerT", 8)]),
        83: record("Label", [("text", "StringT", 64), ("code", "UIntegerT", 16)]),
        84: record("Status", [("a", "UIntegerT", 8), ("b", "UIntegerT", 8)], rw="ro"),
        85: record("Command", [("a", "UIntegerT", 8), ("b", "UIntegerT", 8)], rw="wo"),
        90: array("Flags", "BooleanT", 1, 8),
        91: array("Bytes", "UIntegerT", 8, 4),
        92: array("Words", "UIntegerT", 16, 3),
        100: simple("PdSelect", "UIntegerT", 8, values=[0, 1, 2, 7], default=0),
    }
    # Items at overlapping places of one 16-bit record: the bit windows of reads.
    nib = {"name": "Nibbles", "type": "RecordT", "bitLen": 16, "rw": "rw", "subIdxSupport": True, "record": {
        "mid": {"name": "mid", "subIdx": 1, "bitOffs": 4, "bitLen": 8, "type": "UIntegerT"},
        "low": {"name": "low", "subIdx": 2, "bitOffs": 0, "bitLen": 4, "type": "UIntegerT"},
        "high": {"name": "high", "subIdx": 3, "bitOffs": 12, "bitLen": 4, "type": "UIntegerT"},
        "top": {"name": "top", "subIdx": 4, "bitOffs": 15, "bitLen": 1, "type": "BooleanT"}}}
    v[82] = nib
    for k in range(8):  # a row of plain parameters for data storage
        v[200 + k] = simple("Param%d" % k, "UIntegerT", 16, default=k)
    return v


PD_IN = {"bitLen": 24, "items": [("value", 8, 16), ("status", 0, 8)]}
PD_OUT = {"bitLen": 16, "items": [("setpoint", 8, 8), ("mode", 0, 8)]}


def pd_variable(name, layout):
    """A process-data layout (items: name, bit offset, bit length) as a record of numbers."""
    items = sorted(layout["items"], key=lambda it: -it[1])
    return record(name, [(n, "UIntegerT", bits) for n, _, bits in items], bits=layout["bitLen"])


def described(dsIndexes=((65, 0), (66, 0), (80, 0)), **kw):
    variables = standard_variables(dsIndexes)
    variables.update(device_variables())
    opts = dict(identity={"vendorId": 0x0398, "deviceId": 0x1234AB},
                commnetprofile={"TransportLayers": {"PhysicalLayer": {"minCycleTime": 2300, "sioSupported": True}}},
                dsIndexes=dsIndexes, pdSel=(100, 0, [0, 1, 2]),
                pdIn=pd_variable("ProcessDataIn", PD_IN), pdOut=pd_variable("ProcessDataOut", PD_OUT),
                variants={"V1": {"name": "Sample Sensor", "productId": "SS-100"}})
    opts.update(kw)
    return Description(variables, **opts)


def without_description(**kw):
    variables = standard_variables()
    variables.update({k: v for k, v in device_variables().items() if k in (64, 65, 66, 80, 91)})
    opts = dict(identity=None, ioddFile=None, revision=1.1, pdInLen=0, pdOutLen=0, msequencecap=None)
    opts.update(kw)
    return Description(variables, **opts)


def blob_device(ids=(-1, 1, -5, 5, 2, -2), **kw):
    d = described(profiles=(49,), blobIds=ids, **kw)
    d._variables[49] = simple("BlobId", "IntegerT", 16, rw="ro")
    d._variables[50] = simple("BlobChannel", "OctetStringT", 8 * 201)
    return d


def with_ds_entries(n, listIndexes=(), **kw):
    entries = [(300 + k, 0) for k in range(n)]
    d = described(dsIndexes=entries, simDsListIndexes=listIndexes, **kw)
    for k in range(n):
        d._variables[300 + k] = simple("P%d" % k, "UIntegerT", 8 + 8 * (k % 2), default=k % 200)
    d._variables[3] = ds_variable(entries)
    d._variables[3]["record"]["DS Command"]["values"] = [1, 2, 3, 4, 5]
    nlists = max(0, (n - 1) // 70)
    conts = list(listIndexes)
    while len(conts) < nlists:
        conts.append((conts[-1] if conts else 0) + 1)
    for k, idx in enumerate(conts[:nlists]):
        count = min(70, n - 70 * (k + 1))
        d._variables[idx] = simple("DsList%d" % idx, "OctetStringT", 8 * (3 * count + 2))
    return d


def small_page_table(**kw):
    """A description with few variables and no M-sequence capability."""
    variables = standard_variables()
    return Description({0: variables[0], 2: variables[2]}, identity={"vendorId": 1, "deviceId": 2},
                       msequencecap=None, dsIndexes=(), **kw)


def pack_blob_request(kind, *args):
    """BLOB channel requests, built from the layouts of the channel."""
    if kind == "start":
        return b"\xF1" + struct.pack(">h", args[0])
    if kind == "abort":
        return b"\xF0"
    if kind == "end":
        return b"\xF2"
    if kind == "segment":
        return bytes([0x20 + args[0]]) + bytes(args[1])
    if kind == "last":
        return b"\x30" + bytes(args[0])
    if kind == "checksum":
        return b"\x40" + struct.pack(">I", args[0])
    raise ValueError(kind)
