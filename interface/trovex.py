"""trovex for Python: the ten functions of trovex.h through ctypes.

    import trovex
    lib = trovex.Library()                  # or trovex.Library("/path/to/libtrovex.so.0")
    lib.create("run.mf4", "pyhost")
    lib.channel_group("Bench", "1 kHz", 16)
    lib.channel("Time", trovex.FLOAT, 0, 8, unit="s", master=True)
    lib.channel("Speed", trovex.FLOAT, 8, 8, unit="km/h", factor=3.6)
    lib.save()
    lib.write(records)                      # bytes-like, whole or partial records
    lib.close()

Library() loads, in this order: the path it is given; $TROVEX_LIBRARY; the
libtrovex.so of the installed tree this module belongs to; libtrovex.so.0
from the loader's search path. Texts are Python strings (None passes NULL),
results are the library's own: 1/0 for the declarations, WRITE_* for write().
Standard library only.
"""

import ctypes
import os

# Set in the installed copy: the library, relative to this file.
_LIBRARY_FROM_HERE = None
_SONAME = "libtrovex.so.0"

# CNDescription.dataType, channelType and syncType.
UINT, INT, FLOAT = 0, 2, 4
MASTER = 2
SYNC_NONE, SYNC_TIME, SYNC_ANGLE, SYNC_DISTANCE, SYNC_INDEX = 0, 1, 2, 3, 4
RANGE_VALID = 8  # CNDescription.flags: rangeMin and rangeMax hold

# Results of WriteData.
WRITE_OK = 0
WRITE_NO_FILE = -1
WRITE_NO_GROUP = -2
WRITE_WRONG_GROUP = -3
WRITE_COMPRESS_FAILED = -4
WRITE_IO_FAILED = -5
WRITE_NO_MEMORY = -6
WRITE_BAD_ARGUMENT = -7
WRITE_RESULTS = {
    WRITE_OK: "ok",
    WRITE_NO_FILE: "no file open",
    WRITE_NO_GROUP: "no current channel group",
    WRITE_WRONG_GROUP: "the data group already holds another group's records",
    WRITE_COMPRESS_FAILED: "a block could not be compressed",
    WRITE_IO_FAILED: "a write to the file failed",
    WRITE_NO_MEMORY: "out of memory",
    WRITE_BAD_ARGUMENT: "data is NULL while length is not 0",
}

_Text512 = ctypes.c_uint16 * 512


class CNDescription(ctypes.Structure):
    """The channel description of trovex.h, byte for byte (6216 bytes)."""
    _fields_ = [
        ("channelType", ctypes.c_int32),
        ("syncType", ctypes.c_int32),
        ("dataType", ctypes.c_int32),
        ("byteOffset", ctypes.c_int32),
        ("byteCount", ctypes.c_int32),
        ("flags", ctypes.c_int32),
        ("rangeMin", ctypes.c_double),
        ("rangeMax", ctypes.c_double),
        ("name", _Text512),
        ("unit", _Text512),
        ("comment", ctypes.c_uint16 * 520),
        ("convOffset", ctypes.c_double),
        ("convFactor", ctypes.c_double),
        ("convName", _Text512),
        ("convUnit", _Text512),
        ("convComment", _Text512),
    ]


assert ctypes.sizeof(CNDescription) == 6216
assert CNDescription.convComment.offset == 5192


def utf16(text):
    """A zero-terminated UTF-16 buffer for a text argument; None stays NULL."""
    if text is None:
        return None
    data = text.encode("utf-16-le") + b"\0\0"
    return ctypes.create_string_buffer(data, len(data))


def set_text(field, text):
    """Stores text in a UTF-16 field of CNDescription, zero-terminated.
    Raises ValueError when it does not fit with its terminator."""
    units = text.encode("utf-16-le")
    codes = [int.from_bytes(units[i:i + 2], "little") for i in range(0, len(units), 2)]
    if len(codes) >= len(field):
        raise ValueError(f"text of {len(codes)} UTF-16 units too long for a field of {len(field)}")
    for i, code in enumerate(codes):
        field[i] = code
    field[len(codes)] = 0


def describe(name, data_type, offset, size, unit="", comment="", master=False, sync=SYNC_TIME,
             factor=1.0, conv_offset=0.0, value_range=None, conv_name="", conv_unit="",
             conv_comment=""):
    """A CNDescription: a master channel (with its sync type) or a data channel
    with the linear conversion physical = factor * raw + conv_offset."""
    d = CNDescription()
    d.channelType = MASTER if master else 0
    d.syncType = sync if master else SYNC_NONE
    d.dataType = data_type
    d.byteOffset = offset
    d.byteCount = size
    if value_range is not None:
        d.flags = RANGE_VALID
        d.rangeMin, d.rangeMax = value_range
    d.convOffset = conv_offset
    d.convFactor = factor
    set_text(d.name, name)
    set_text(d.unit, unit)
    set_text(d.comment, comment)
    set_text(d.convName, conv_name)
    set_text(d.convUnit, conv_unit)
    set_text(d.convComment, conv_comment)
    return d


def find_library():
    """The library Library() loads without a path: $TROVEX_LIBRARY, else the
    one of the installed tree, else the name for the loader's search path."""
    explicit = os.environ.get("TROVEX_LIBRARY")
    if explicit:
        return explicit
    if _LIBRARY_FROM_HERE is not None:
        installed = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                  _LIBRARY_FROM_HERE))
        if os.path.exists(installed):
            return installed
    return _SONAME


def _declare(lib):
    text = ctypes.c_char_p
    signatures = {
        "CreateMDF4": ([text, text, ctypes.c_int32, text], ctypes.c_uint8),
        "SaveMDF4": ([], ctypes.c_uint8),
        "CloseMDF4": ([], ctypes.c_int32),
        "CreateHD": ([text, ctypes.c_int64, ctypes.c_uint32], None),
        "CreateFH": ([text], None),
        "CreateDG": ([], ctypes.c_int32),
        "CreateCG": ([text, text, ctypes.c_int32], ctypes.c_int32),
        "SetCGCycleCount": ([ctypes.c_uint64], None),
        "CreateCN": ([ctypes.POINTER(CNDescription)], ctypes.c_int32),
        "WriteData": ([ctypes.c_void_p, ctypes.c_uint32, ctypes.c_uint32], ctypes.c_int32),
    }
    for name, (arguments, result) in signatures.items():
        function = getattr(lib, name)
        function.argtypes = arguments
        function.restype = result


class Library:
    """libtrovex.so, loaded once per path. `lib` holds the bare functions of
    trovex.h with their C signatures; the methods take Python values."""

    def __init__(self, path=None):
        self.path = path if path is not None else find_library()
        self.lib = ctypes.CDLL(self.path)
        _declare(self.lib)

    def create(self, path, program="pyhost", version=410, locale=None):
        """CreateMDF4: 1 created, 0 failed."""
        return self.lib.CreateMDF4(utf16(path), utf16(program), version, utf16(locale))

    def header(self, comment, start_seconds, time_flags=0):
        """CreateHD: comment (first one kept), start time in seconds since 1970 UTC."""
        self.lib.CreateHD(utf16(comment), start_seconds, time_flags)

    def history(self, comment):
        """CreateFH: one file-history entry."""
        self.lib.CreateFH(utf16(comment))

    def data_group(self):
        """CreateDG: 1 written, 0 failed."""
        return self.lib.CreateDG()

    def channel_group(self, name, comment, data_bytes):
        """CreateCG: 1 written, 0 failed."""
        return self.lib.CreateCG(utf16(name), utf16(comment), data_bytes)

    def cycle_count(self, count):
        """SetCGCycleCount."""
        self.lib.SetCGCycleCount(count)

    def channel(self, name, data_type, offset, size, **fields):
        """CreateCN with describe(name, data_type, offset, size, **fields): 1 written, 0 failed."""
        return self.add_channel(describe(name, data_type, offset, size, **fields))

    def add_channel(self, description):
        """CreateCN with a CNDescription: 1 written, 0 failed."""
        return self.lib.CreateCN(ctypes.byref(description))

    def write(self, data, block_size=0):
        """WriteData of a bytes-like object: WRITE_OK or a negative WRITE_* value."""
        data = bytes(data)
        return self.lib.WriteData(data if data else None, len(data), block_size)

    def save(self):
        """SaveMDF4: 1 written, 0 failed or no file open."""
        return self.lib.SaveMDF4()

    def close(self):
        """CloseMDF4: 1 closed, 0 closing failed, -1 no file was open."""
        return self.lib.CloseMDF4()
