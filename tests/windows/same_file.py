#!/usr/bin/env python3
"""Compares two MDF 4 files that trovex wrote from the same calls, on two
platforms: both must read with the independent reader (tests/python), hold
the same records, and be the same bytes apart from the time fields that
come from the clock (the fh_time_ns of every file-history block).

    same_file.py FILE OTHER"""

import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
from mdf_reader import FormatError, MdfFile  # noqa: E402


def clock_fields(mdf):
    """(position, width) of every field the clock sets."""
    hd_links = struct.unpack_from("<Q", mdf.bytes, 64 + 16)[0]
    fields = []
    at = struct.unpack_from("<Q", mdf.bytes, 64 + 24 + 8)[0] if hd_links > 1 else 0
    while at:
        count = struct.unpack_from("<Q", mdf.bytes, at + 16)[0]
        fields.append((at + 24 + 8 * count, 8))  # fh_time_ns
        at = struct.unpack_from("<Q", mdf.bytes, at + 24)[0]
    return fields


def masked(mdf):
    data = bytearray(mdf.bytes)
    for at, width in clock_fields(mdf):
        data[at:at + width] = bytes(width)
    return bytes(data)


def main(argv):
    if len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    try:
        files = [MdfFile(path) for path in argv[1:]]
        records = [[mdf.records(dg) for dg in mdf.data_groups] for mdf in files]
    except FormatError as error:
        print("FAIL: the reader refuses a file: %s" % error, file=sys.stderr)
        return 1
    if records[0] != records[1]:
        print("FAIL: the files hold different records", file=sys.stderr)
        return 1
    a, b = (masked(mdf) for mdf in files)
    if a != b:
        first = next((i for i in range(min(len(a), len(b))) if a[i] != b[i]), min(len(a), len(b)))
        print("FAIL: %s (%d bytes) and %s (%d bytes) differ first at byte %#x, not a time field"
              % (argv[1], len(a), argv[2], len(b), first), file=sys.stderr)
        return 1
    count = sum(len(r) for r in records[0])
    fields = len(clock_fields(files[0]))
    print("same file: %d bytes, %d records, the same apart from %d clock field%s"
          % (len(a), count, fields, "" if fields == 1 else "s"))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
