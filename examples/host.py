#!/usr/bin/env python3
"""A Python host of trovex through its ctypes binding: a climate chamber log.

Declares one channel group (time master, temperature, humidity with a linear
conversion, a sample counter and a door flag) and writes its records, packed
with the struct module, in several WriteData calls; one call ends in the
middle of a record. No NumPy needed.

Usage: host.py [--library PATH] [--records N] [FILE]
trovex must be importable (the wheel installed, PYTHONPATH=<prefix>/lib/python3/dist-packages
for an installed trovex, PYTHONPATH=interface in the source tree). The
library is PATH, else what trovex.Library() finds: $TROVEX_LIBRARY, the
library of the installed tree, libtrovex.so.0 from the loader's search path.
"""
import argparse
import math
import struct
import sys
import time

import trovex

# The record: time f64, temperature f32, humidity u16 (0.01 %), counter u32, door u8.
RECORD = struct.Struct("<dfHIB")

CHANNELS = [
    # name, unit, comment, data type, offset, bytes, raw range, factor, offset
    ("Temperature", "degC", "chamber air", trovex.FLOAT, 8, 4, (-70.0, 180.0), 1.0, 0.0),
    ("Humidity", "%", "relative humidity", trovex.UINT, 12, 2, (0.0, 10000.0), 0.01, 0.0),
    ("Sample", "", "sample counter", trovex.UINT, 14, 4, (0.0, 4294967295.0), 1.0, 0.0),
    ("DoorOpen", "", "1 while the door is open", trovex.UINT, 18, 1, (0.0, 1.0), 1.0, 0.0),
]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("file", nargs="?", default="chamber.mf4")
    parser.add_argument("--library", default=None)
    parser.add_argument("--records", type=int, default=2500)
    args = parser.parse_args()
    lib = trovex.Library(args.library)
    rate = 10.0  # Hz

    if lib.create(args.file, "chamber") != 1:
        print(f"host.py: cannot create {args.file}", file=sys.stderr)
        return 1
    lib.header("<HDcomment><TX>Climate chamber, damp heat cycle</TX></HDcomment>", int(time.time()))
    lib.history("<FHcomment><TX>written by host.py</TX><tool_id>host.py</tool_id>"
                "<tool_vendor>trovex</tool_vendor><tool_version>1</tool_version></FHcomment>")
    ok = lib.channel_group("Chamber", "10 Hz log", RECORD.size) == 1
    lib.cycle_count(args.records)
    ok = ok and lib.channel("Time", trovex.FLOAT, 0, 8, unit="s", master=True, sync=trovex.SYNC_TIME,
                            value_range=(0.0, (args.records - 1) / rate)) == 1
    for name, unit, comment, dtype, offset, size, value_range, factor, shift in CHANNELS:
        ok = ok and lib.channel(name, dtype, offset, size, unit=unit, comment=comment,
                                value_range=value_range, factor=factor, conv_offset=shift,
                                conv_name=f"{name} raw to {unit or 'value'}", conv_unit=unit) == 1
    ok = ok and lib.save() == 1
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
        result = lib.write(records[start:end], 8192)
        if result != trovex.WRITE_OK:
            print(f"host.py: WriteData: {trovex.WRITE_RESULTS.get(result, result)}", file=sys.stderr)
            return 1
    if lib.close() != 1:
        print("host.py: closing failed", file=sys.stderr)
        return 1
    print(f"host.py: {args.records} records of {RECORD.size} bytes written to {args.file} "
          f"(library {lib.path})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
