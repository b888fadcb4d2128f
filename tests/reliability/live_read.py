"""The Python reader of the live-read test: reads the file at PATH again and
again with the independent reader (tests/python/mdf_reader.py) until its
standard input ends, and checks every value of every record the file's
data list and cycle count declare against the value the writer wrote
(live_records.h). Prints one line of JSON: reads, wrong (reads that gave a
wrong value), errors (reads that failed: retryable), late (reads that took
longer than LATE_MS, not judged); the line again every 25 reads, so that the
driver can follow. The two reads of the first read that gave a wrong value
are kept as SAVE-lists.mf4 and SAVE-blocks.mf4.

    live_read.py PATH RECORDS LATE_MS SAVE
"""

import json
import os
import random
import select
import struct
import sys
import time
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
from mdf_reader import Block, FormatError, MdfFile, expect  # noqa: E402

RECORD = struct.Struct("<dQIi")


def expected_records(count):
    return b"".join(RECORD.pack(i * 0.001, i, (i * 2654435761) & 0xFFFFFFFF, i % 1000 - 500) for i in range(count))


def stopped():
    return bool(select.select([sys.stdin], [], [], 0)[0])


def listed_blocks(mdf, dg):
    """The positions of the data blocks the data lists name, and the offset
    each list gives its blocks (None for a single block)."""
    if dg.data_link == 0:
        return []
    root = mdf.block(dg.data_link, ("HL", "DL", "DT", "DZ"))
    if root.id in ("DT", "DZ"):
        return [(root.position, None)]
    if root.id == "HL":
        root = mdf.block(root.link(0), "DL")
    listed = []
    for dl in mdf.chain(root.position, "DL", 0):
        flags, count = struct.unpack_from("<B3xI", dl.data)
        expect(len(dl.links) == 1 + count, "DL at %#x: link count does not match dl_count" % dl.position)
        expect(flags & 1 == 0 and len(dl.data) == 8 + 8 * count, "DL at %#x: not a list of offsets" % dl.position)
        listed.extend(zip(dl.links[1:], struct.unpack_from("<%dQ" % count, dl.data, 8)))
    return listed


def read_once(path, pause, reads):
    """The cycle count and the record bytes the data lists name. The tree and
    the lists come from one read of the file; the blocks they name from a
    second read, made `pause` seconds after the lists were read: a reader
    reads a list, then, within the grace time, the blocks it names."""
    # One file for both reads: the path may lead to the next file by the
    # second.
    with open(path, "rb") as f:
        mdf = MdfFile(path, f.read())
        if not mdf.data_groups:
            return 0, b""
        dg = mdf.data_groups[0]
        expect(len(dg.groups) == 1, "%d channel groups" % len(dg.groups))
        listed = listed_blocks(mdf, dg)
        time.sleep(pause)
        f.seek(0)
        later = f.read()
    reads[:] = [mdf.bytes, later]
    pieces = []
    offset = 0
    for position, listed_offset in listed:
        block = Block(later, position)
        expect(block.id in ("DT", "DZ"), "a %s block at %#x is listed as data" % (block.id, position))
        expect(listed_offset in (None, offset), "block at %#x: offset %s, expected %d" % (position, listed_offset, offset))
        pieces.append(mdf.block_bytes(block))
        offset += len(pieces[-1])
    return dg.groups[0].cycle_count, b"".join(pieces)


def first_difference(data, expected, count):
    for i in range(count):
        at = RECORD.size * i
        if data[at:at + RECORD.size] != expected[at:at + RECORD.size]:
            return "record %d: %r" % (i, RECORD.unpack_from(data, at))
    return None


def main():
    path, records, late_ms, save = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), sys.argv[4]
    expected = expected_records(records)
    chance = random.Random(records)
    tally = {"reads": 0, "wrong": 0, "errors": 0, "late": 0, "first_wrong": None, "first_error": None}
    while not stopped():
        if tally["reads"] % 25 == 0:
            print(json.dumps(tally), flush=True)
        tally["reads"] += 1
        started = time.monotonic()
        # Half the reads read the blocks at once, half a while after the
        # lists, as a reader that does more between the two would.
        pause = 0 if tally["reads"] % 2 else chance.uniform(0, 0.03)
        reads = []
        try:
            count, data = read_once(path, pause, reads)
        except (FormatError, OSError, struct.error, zlib.error, UnicodeDecodeError, ValueError, IndexError) as e:
            tally["errors"] += 1
            tally["first_error"] = tally["first_error"] or str(e)
            continue
        if (time.monotonic() - started) * 1000 > late_ms:
            tally["late"] += 1
            continue
        if count > len(data) // RECORD.size:
            tally["errors"] += 1
            tally["first_error"] = tally["first_error"] or "count %d, %d records listed" % (count, len(data) // RECORD.size)
            continue
        size = count * RECORD.size
        if count > records or data[:size] != expected[:size]:
            if not tally["wrong"]:
                tally["first_wrong"] = (first_difference(data, expected, min(count, records)) or
                                        "count %d, more than the %d records written" % (count, records))
                for name, taken in zip(("lists", "blocks"), reads):
                    with open("%s-%s.mf4" % (save, name), "wb") as f:
                        f.write(taken)
            tally["wrong"] += 1
    print(json.dumps(tally), flush=True)


if __name__ == "__main__":
    main()
