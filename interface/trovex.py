"""trovex for Python: the ten functions of trovex.h through ctypes.

    import trovex
    lib = trovex.Library()                  # or trovex.Library("/path/to/libtrovex.so.0")
    lib.create("run.mf4", "pyhost")
    lib.channel_group("Bench", "1 kHz", 16)
    lib.channel("Time", trovex.FLOAT, 0, 8, unit="s", master=True)
    lib.channel("Speed", trovex.FLOAT, 8, 8, unit="km/h", factor=3.6)
    lib.save()
    lib.write(records)                      # any buffer, whole or partial records
    lib.close()

With NumPy, one channel per field of a structured array, and a with
statement that closes the file:

    records = numpy.zeros(1000, dtype=[("Time", "<f8"), ("Speed", "<f4")])
    with trovex.create("run.mf4") as lib:
        lib.channel_group_from_dtype("Bench", "1 kHz", records.dtype, master="Time",
                                     units={"Time": "s", "Speed": "km/h"})
        lib.save()
        lib.write(records)                  # the array's memory, not a copy

Library() loads, in this order: the path it is given; $TROVEX_LIBRARY; the
libtrovex.so of the installed tree or wheel this module belongs to;
libtrovex.so.0 from the loader's search path. Texts are Python strings (None
passes NULL), results are the library's own: 1/0 for the declarations,
WRITE_* for write(). Standard library only: NumPy is used when the host hands
over its arrays or dtypes, never imported here.
"""

import contextlib
import ctypes
import os
import sys

# Set in the installed copy: the library, relative to this file.
_LIBRARY_FROM_HERE = None
_SONAME = "libtrovex.so.0"

# CNDescription.dataType, channelType and syncType.
UINT, INT, FLOAT = 0, 2, 4
MASTER = 2
SYNC_NONE, SYNC_TIME, SYNC_ANGLE, SYNC_DISTANCE, SYNC_INDEX = 0, 1, 2, 3, 4
RANGE_VALID = 8  # CNDescription.flags: rangeMin and rangeMax hold

# WriteData takes a 32-bit length: write() hands a larger buffer over in
# pieces of this many bytes (the library joins records split over calls).
MAX_CALL_BYTES = 1 << 30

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
    WRITE_WRONG_GROUP: "the data group holds another channel group: one group's records per data group",
    WRITE_COMPRESS_FAILED: "a block could not be compressed",
    WRITE_IO_FAILED: "a write to the file failed",
    WRITE_NO_MEMORY: "out of memory",
    WRITE_BAD_ARGUMENT: "data is NULL while length is not 0, or bytes for records of 0 bytes",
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


# NumPy's kinds of scalar field and the widths each may have.
_FIELD_TYPES = {"u": (UINT, (1, 2, 4, 8)), "i": (INT, (1, 2, 4, 8)), "b": (UINT, (1,)),
                "f": (FLOAT, (4, 8))}


def _field_type(name, field):
    """The data type of a field of a structured dtype, or ValueError where
    none fits: the library writes little-endian integers and floats."""
    if field.subdtype is not None or field.names is not None:
        raise ValueError(f"field {name!r}: a sub-array or nested record has no channel; "
                         "give each value a field of its own")
    if field.kind not in _FIELD_TYPES or field.itemsize not in _FIELD_TYPES[field.kind][1]:
        raise ValueError(f"field {name!r}: dtype {field.str!r} has no channel (integers of 1, 2, 4 "
                         "or 8 bytes, bool, float32 and float64 have)")
    big_endian = field.byteorder == ">" or (field.byteorder == "=" and sys.byteorder == "big")
    if big_endian and field.itemsize > 1:
        raise ValueError(f"field {name!r}: dtype {field.str!r} is big-endian; "
                         "the channels are little-endian")
    return _FIELD_TYPES[field.kind][0]


def _check_names(what, given, names):
    unknown = sorted(set(given) - set(names))
    if unknown:
        raise ValueError(f"{what} for fields the dtype does not have: {', '.join(unknown)}")


def describe_dtype(dtype, master=None, units=None, comments=None, conversions=None, sync=SYNC_TIME):
    """One CNDescription per field of a NumPy structured dtype (or of an
    array's dtype), in field order, at the field's offset: the record is
    dtype.itemsize bytes. master names the field of the master channel (with
    sync as its sync type); units and comments map field names to texts;
    conversions maps field names to (factor, offset). Raises ValueError for a
    dtype without fields, a field no channel fits (see _field_type) or a name
    the dtype does not have. NumPy is not needed: only the dtype's attributes
    are read."""
    dtype = getattr(dtype, "dtype", dtype)
    if getattr(dtype, "names", None) is None:
        raise ValueError("not a structured dtype: the channels are its fields")
    units, comments, conversions = units or {}, comments or {}, conversions or {}
    for what, given in (("units", units), ("comments", comments), ("conversions", conversions)):
        _check_names(what, given, dtype.names)
    _check_names("master", [] if master is None else [master], dtype.names)
    descriptions = []
    for name in dtype.names:
        field, offset = dtype.fields[name][:2]
        factor, shift = conversions.get(name, (1.0, 0.0))
        descriptions.append(describe(name, _field_type(name, field), offset, field.itemsize,
                                     unit=units.get(name, ""), comment=comments.get(name, ""),
                                     master=name == master, sync=sync, factor=factor,
                                     conv_offset=shift))
    return descriptions


class _Buffer(ctypes.Structure):
    """Py_buffer of the C API (the same layout since Python 3.3)."""
    _fields_ = [
        ("buf", ctypes.c_void_p),
        ("obj", ctypes.c_void_p),
        ("len", ctypes.c_ssize_t),
        ("itemsize", ctypes.c_ssize_t),
        ("readonly", ctypes.c_int),
        ("ndim", ctypes.c_int),
        ("format", ctypes.c_char_p),
        ("shape", ctypes.c_void_p),
        ("strides", ctypes.c_void_p),
        ("suboffsets", ctypes.c_void_p),
        ("internal", ctypes.c_void_p),
    ]


_PyBUF_C_CONTIGUOUS = 0x38  # PyBUF_STRIDES | 0x20: the bytes in one piece, in C order
_get_buffer = ctypes.pythonapi.PyObject_GetBuffer
_get_buffer.argtypes = [ctypes.py_object, ctypes.POINTER(_Buffer), ctypes.c_int]
_get_buffer.restype = ctypes.c_int
_release_buffer = ctypes.pythonapi.PyBuffer_Release
_release_buffer.argtypes = [ctypes.POINTER(_Buffer)]
_release_buffer.restype = None


@contextlib.contextmanager
def _memory_of(data):
    """The address and length of the bytes of any object with the buffer
    protocol (bytes, bytearray, memoryview, array.array, mmap, NumPy arrays),
    read-only or writable, held exported while the block runs, so that the
    object can neither move nor be resized. No copy: ctypes' from_buffer
    would refuse read-only buffers, bytes() would copy. An object without a
    buffer raises TypeError, a buffer whose bytes are not in one piece in C
    order (a strided NumPy view, say) ValueError."""
    if not memoryview(data).c_contiguous:
        raise ValueError("the records are not contiguous in memory (numpy.ascontiguousarray "
                         "makes them so, as a copy)")
    view = _Buffer()
    _get_buffer(data, ctypes.byref(view), _PyBUF_C_CONTIGUOUS)
    try:
        yield view.buf, view.len
    finally:
        _release_buffer(ctypes.byref(view))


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
    trovex.h with their C signatures; the methods take Python values. As a
    context manager it closes the open file on leaving the block."""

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

    def channel_group_from_dtype(self, name, comment, dtype, **fields):
        """CreateCG for records of a NumPy structured dtype, then CreateCN for
        each of describe_dtype(dtype, **fields): 1 all written, 0 a call
        failed. A dtype no channel fits raises ValueError before any call."""
        descriptions = describe_dtype(dtype, **fields)
        if self.channel_group(name, comment, getattr(dtype, "dtype", dtype).itemsize) != 1:
            return 0
        return int(all(self.add_channel(d) == 1 for d in descriptions))

    def write(self, data, block_size=0):
        """WriteData of the bytes of data, any C-contiguous buffer (bytes,
        bytearray, memoryview, array.array, mmap, a NumPy array: its memory is
        handed to the library, not copied). WRITE_OK, or the negative WRITE_*
        value of the first call that failed: more than MAX_CALL_BYTES go in
        several calls, and the pieces before a failed one stay written."""
        with _memory_of(data) as (address, length):
            if length == 0:
                return self.lib.WriteData(None, 0, block_size)
            for start in range(0, length, MAX_CALL_BYTES):
                result = self.lib.WriteData(address + start, min(MAX_CALL_BYTES, length - start),
                                            block_size)
                if result != WRITE_OK:
                    return result
        return WRITE_OK

    def save(self):
        """SaveMDF4: 1 written, 0 failed or no file open."""
        return self.lib.SaveMDF4()

    def close(self):
        """CloseMDF4: 1 closed, 0 closing failed, -1 no file was open."""
        return self.lib.CloseMDF4()

    def __enter__(self):
        return self

    def __exit__(self, exc_type, exc_value, traceback):
        """Closes the open file; a failed close raises OSError unless the block
        is leaving through an exception already."""
        if self.close() == 0 and exc_type is None:
            raise OSError("CloseMDF4: closing the measurement file failed")
        return False


def create(path, program="pyhost", version=410, locale=None, library=None):
    """CreateMDF4 through Library(library): the Library with the file open,
    for a with statement that closes it. Raises OSError when the file cannot
    be created."""
    lib = Library(library)
    if lib.create(path, program, version, locale) != 1:
        raise OSError(f"CreateMDF4: cannot create {path}")
    return lib
