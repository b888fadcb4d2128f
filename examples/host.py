#!/usr/bin/env python3
"""A Python host of trovex through ctypes: a climate chamber log.

Loads libtrovex.so, declares one channel group (time master, temperature,
humidity with a linear conversion, a sample counter and a door flag) and
writes its records, packed with the struct module, in several WriteData
calls; one call ends in the middle of a record. No NumPy needed.

Usage: host.py [--library PATH] [--records N] [FILE]
The library is PATH, else $TROVEX_LIBRARY, else libtrovex.so.0 from the
loader's search path.
"""
import argparse
import ctypes
import math
import os
import struct
import sys
import time

WRITE_RESULTS = {0: "ok", -1: "no file open", -2: "no current channel group",
                 -3: "the data group holds another group's records", -4: "compression failed",
                 -5: "a write to the file failed", -6: "out of memory", -7: "bad argument"}

Text512 = ctypes.c_uint16 * 512


class CNDescription(ctypes.Structure):
    """The channel description of trovex.h, byte for byte (6216 bytes)."""
    _fields_ = [("channelType", ctypes.c_int32), ("syncType", ctypes.c_int32),
                ("dataType", ctypes.c_int32), ("byteOffset", ctypes.c_int32),
                ("byteCount", ctypes.c_int32), ("flags", ctypes.c_int32),
                ("rangeMin", ctypes.c_double), ("rangeMax", ctypes.c_double),
                ("name", Text512), ("unit", Text512), ("comment", ctypes.c_uint16 * 520),
                ("convOffset", ctypes.c_double), ("convFactor", ctypes.c_double),
                ("convName", Text512), ("convUnit", Text512), ("convComment", Text512)]


assert ctypes.sizeof(CNDescription) == 6216
assert CNDescription.convComment.offset == 5192


def utf16(text):
    """A zero-terminated UTF-16 buffer for a text argument; None stays NULL."""
    if text is None:
        return None
    return ctypes.create_string_buffer(text.encode("utf-16-le") + b"\0\0")


def set_text(field, text):
    units = struct.unpack(f"<{len(text.encode('utf-16-le')) // 2}H", text.encode("utf-16-le"))
    for i, unit in enumerate(units[:len(field)]):
        field[i] = unit


def load(path):
    lib = ctypes.CDLL(path)
    text = ctypes.c_char_p
    lib.CreateMDF4.argtypes = [text, text, ctypes.c_int32, text]
    lib.CreateMDF4.restype = ctypes.c_uint8
    lib.SaveMDF4.argtypes = []
    lib.SaveMDF4.restype = ctypes.c_uint8
    lib.CloseMDF4.argtypes = []
    lib.CloseMDF4.restype = ctypes.c_int32
    lib.CreateHD.argtypes = [text, ctypes.c_int64, ctypes.c_uint32]
    lib.CreateHD.restype = None
    lib.CreateFH.argtypes = [text]
    lib.CreateFH.restype = None
    lib.CreateDG.argtypes = []
    lib.CreateDG.restype = ctypes.c_int32
    lib.CreateCG.argtypes = [text, text, ctypes.c_int32]
    lib.CreateCG.restype = ctypes.c_int32
    lib.SetCGCycleCount.argtypes = [ctypes.c_uint64]
    lib.SetCGCycleCount.restype = None
    lib.CreateCN.argtypes = [ctypes.POINTER(CNDescription)]
    lib.CreateCN.restype = ctypes.c_int32
    lib.WriteData.argtypes = [ctypes.c_char_p, ctypes.c_uint32, ctypes.c_uint32]
    lib.WriteData.restype = ctypes.c_int32
    return lib


# The record: time f64, temperature f32, humidity u16 (0.01 %), counter u32, door u8.
RECORD = struct.Struct("<dfHIB")

CHANNELS = [
    # name, unit, comment, data type, offset, bytes, raw range, factor, offset
    ("Temperature", "degC", "chamber air", 4, 8, 4, (-70.0, 180.0), 1.0, 0.0),
    ("Humidity", "%", "relative humidity", 0, 12, 2, (0.0, 10000.0), 0.01, 0.0),
    ("Sample", "", "sample counter", 0, 14, 4, (0.0, 4294967295.0), 1.0, 0.0),
    ("DoorOpen", "", "1 while the door is open", 0, 18, 1, (0.0, 1.0), 1.0, 0.0),
]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("file", nargs="?", default="chamber.mf4")
    parser.add_argument("--library", default=os.environ.get("TROVEX_LIBRARY", "libtrovex.so.0"))
    parser.add_argument("--records", type=int, default=2500)
    args = parser.parse_args()
    lib = load(args.library)
    rate = 10.0  # Hz

    if lib.CreateMDF4(utf16(args.file), utf16("chamber"), 410, None) != 1:
        print(f"host.py: cannot create {args.file}", file=sys.stderr)
        return 1
    lib.CreateHD(utf16("<HDcomment><TX>Climate chamber, damp heat cycle</TX></HDcomment>"),
                 int(time.time()), 0)
    lib.CreateFH(utf16("<FHcomment><TX>written by host.py</TX><tool_id>host.py</tool_id>"
                       "<tool_vendor>trovex</tool_vendor><tool_version>1</tool_version>"
                       "</FHcomment>"))
    ok = lib.CreateCG(utf16("Chamber"), utf16("10 Hz log"), RECORD.size) == 1
    lib.SetCGCycleCount(args.records)

    master = CNDescription(channelType=2, syncType=1, dataType=4, byteOffset=0, byteCount=8,
                           flags=8, rangeMin=0.0, rangeMax=(args.records - 1) / rate)
    set_text(master.name, "Time")
    set_text(master.unit, "s")
    ok = ok and lib.CreateCN(ctypes.byref(master)) == 1
    for name, unit, comment, dtype, offset, size, (low, high), factor, shift in CHANNELS:
        d = CNDescription(channelType=0, dataType=dtype, byteOffset=offset, byteCount=size,
                          flags=8, rangeMin=low, rangeMax=high, convFactor=factor,
                          convOffset=shift)
        set_text(d.name, name)
        set_text(d.unit, unit)
        set_text(d.comment, comment)
        set_text(d.convName, f"{name} raw to {unit or 'value'}")
        set_text(d.convUnit, unit)
        ok = ok and lib.CreateCN(ctypes.byref(d)) == 1
    ok = ok and lib.SaveMDF4() == 1
    if not ok:
        print("host.py: declaring the measurement failed", file=sys.stderr)
        return 1

    records = bytearray()
    for i in range(args.records):
        t = i / rate
        temperature = 85.0 + 5.0 * math.sin(t / 30.0)
        humidity = round(8500 + 300 * math.cos(t / 20.0))
        records += RECORD.pack(t, temperature, humidity, i, 1 if 600 <= i < 640 else 0)
    # Four calls of uneven length: the second ends 7 bytes into a record.
    cut = [0, len(records) // 4 + 7, len(records) // 2, 3 * len(records) // 4, len(records)]
    for start, end in zip(cut, cut[1:]):
        chunk = bytes(records[start:end])
        result = lib.WriteData(chunk, len(chunk), 8192)
        if result != 0:
            print(f"host.py: WriteData: {WRITE_RESULTS.get(result, result)}", file=sys.stderr)
            return 1
    if lib.CloseMDF4() != 1:
        print("host.py: closing failed", file=sys.stderr)
        return 1
    print(f"host.py: {args.records} records of {RECORD.size} bytes written to {args.file}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
