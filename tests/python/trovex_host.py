"""Drives libtrovex.so through ctypes, exactly as a host application would:
the ten exported C functions, UTF-16 texts and the CNDescription record."""

import ctypes

UINT, INT, FLOAT = 0, 2, 4           # CNDescription.dataType
MASTER = 2                           # CNDescription.channelType
SYNC_TIME = 1


def utf16(text):
    """A zero-terminated UTF-16 buffer, or None for a NULL pointer."""
    if text is None:
        return None
    data = text.encode("utf-16-le") + b"\0\0"
    return ctypes.create_string_buffer(data, len(data))


class CNDescription(ctypes.Structure):
    _fields_ = [
        ("channelType", ctypes.c_int32),
        ("syncType", ctypes.c_int32),
        ("dataType", ctypes.c_int32),
        ("byteOffset", ctypes.c_int32),
        ("byteCount", ctypes.c_int32),
        ("flags", ctypes.c_int32),
        ("rangeMin", ctypes.c_double),
        ("rangeMax", ctypes.c_double),
        ("name", ctypes.c_uint16 * 512),
        ("unit", ctypes.c_uint16 * 512),
        ("comment", ctypes.c_uint16 * 520),
        ("convOffset", ctypes.c_double),
        ("convFactor", ctypes.c_double),
        ("convName", ctypes.c_uint16 * 512),
        ("convUnit", ctypes.c_uint16 * 512),
        ("convComment", ctypes.c_uint16 * 512),
    ]


assert ctypes.sizeof(CNDescription) == 6216


def _fill(field, text):
    units = text.encode("utf-16-le")
    codes = [int.from_bytes(units[i:i + 2], "little") for i in range(0, len(units), 2)]
    if len(codes) >= len(field):
        raise ValueError("text too long for its field")
    for i, code in enumerate(codes):
        field[i] = code
    field[len(codes)] = 0


class Library:
    def __init__(self, path):
        lib = ctypes.CDLL(path)
        lib.CreateMDF4.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int32, ctypes.c_char_p]
        lib.CreateMDF4.restype = ctypes.c_uint8
        lib.SaveMDF4.argtypes = []
        lib.SaveMDF4.restype = ctypes.c_uint8
        lib.CloseMDF4.argtypes = []
        lib.CloseMDF4.restype = ctypes.c_int32
        lib.CreateHD.argtypes = [ctypes.c_char_p, ctypes.c_int64, ctypes.c_uint32]
        lib.CreateHD.restype = None
        lib.CreateFH.argtypes = [ctypes.c_char_p]
        lib.CreateFH.restype = None
        lib.CreateDG.argtypes = []
        lib.CreateDG.restype = ctypes.c_int32
        lib.CreateCG.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int32]
        lib.CreateCG.restype = ctypes.c_int32
        lib.SetCGCycleCount.argtypes = [ctypes.c_uint64]
        lib.SetCGCycleCount.restype = None
        lib.CreateCN.argtypes = [ctypes.POINTER(CNDescription)]
        lib.CreateCN.restype = ctypes.c_int32
        lib.WriteData.argtypes = [ctypes.c_void_p, ctypes.c_uint32, ctypes.c_uint32]
        lib.WriteData.restype = ctypes.c_int32
        self.lib = lib

    def create(self, path, program="pyhost", version=410, locale=None):
        return self.lib.CreateMDF4(utf16(path), utf16(program), version, utf16(locale))

    def header(self, comment, start_seconds, time_flags):
        self.lib.CreateHD(utf16(comment), start_seconds, time_flags)

    def history(self, comment):
        self.lib.CreateFH(utf16(comment))

    def data_group(self):
        return self.lib.CreateDG()

    def channel_group(self, name, comment, data_bytes):
        return self.lib.CreateCG(utf16(name), utf16(comment), data_bytes)

    def cycle_count(self, count):
        self.lib.SetCGCycleCount(count)

    def channel(self, name, data_type, offset, size, unit="", comment="", master=False, sync=SYNC_TIME,
                factor=1.0, conv_offset=0.0, value_range=None, conv_name="", conv_unit="", conv_comment=""):
        d = CNDescription()
        d.channelType = MASTER if master else 0
        d.syncType = sync if master else 0
        d.dataType = data_type
        d.byteOffset = offset
        d.byteCount = size
        if value_range is not None:
            d.flags = 8
            d.rangeMin, d.rangeMax = value_range
        d.convOffset = conv_offset
        d.convFactor = factor
        _fill(d.name, name)
        _fill(d.unit, unit)
        _fill(d.comment, comment)
        _fill(d.convName, conv_name)
        _fill(d.convUnit, conv_unit)
        _fill(d.convComment, conv_comment)
        return self.lib.CreateCN(ctypes.byref(d))

    def write(self, data, block_size=0):
        buffer = ctypes.create_string_buffer(bytes(data), len(data)) if data else None
        return self.lib.WriteData(buffer, len(data), block_size)

    def save(self):
        return self.lib.SaveMDF4()

    def close(self):
        return self.lib.CloseMDF4()
