"""Reads the images of the power-cut test with the independent reader
(tests/python/mdf_reader.py) and says for each what a reader finds.

The argument is a list of images, one a line: the image's path, then the
paths of the records the host wrote for each of its data groups, tab-
separated. For each line one answer goes to standard output, in order:

    sound N0 N1 ...    every data group holds the host's first Ni records
                       and counts exactly those
    wrong WHY          readable, but a count differs from the records stored
                       or the records are not the host's
    unreadable WHY     the reader cannot read the file
"""

import math
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
from mdf_reader import MdfFile, decode  # noqa: E402

streams = {}


def stream(path):
    if path not in streams:
        with open(path, "rb") as f:
            streams[path] = f.read()
    return streams[path]


def channel_values_fit(group, record, index):
    """The channels of the host's record `index`, decoded as declared."""
    channels = {cn.name: cn for cn in group.channels}
    expected_time = index * 0.001
    expected_value = struct.unpack("<f", struct.pack("<f", math.sin(expected_time)))[0]
    return (decode(channels["index"], record) == index and
            decode(channels["time"], record) == expected_time and
            decode(channels["value"], record) == expected_value and
            decode(channels["step"], record) == index % 1000 - 500)


def judge(image, group_streams):
    try:
        mdf = MdfFile(image)
        if mdf.file_id != b"MDF     ":
            return "unreadable no identification block: the file starts with %r" % mdf.file_id
        held = [0] * len(group_streams)
        for number, dg in enumerate(mdf.data_groups):
            if not dg.groups:
                continue
            if number >= len(group_streams):
                return "wrong data group %d: the host made no such data group" % number
            records = mdf.records(dg)
            count = dg.groups[0].cycle_count
            data = b"".join(records)
            host = stream(group_streams[number])
            if data != host[:len(data)]:
                return "wrong data group %d: the records are not the host's" % number
            if count != len(records):
                return "wrong data group %d: cycle count %d, %d records stored" % (number, count, len(records))
            if records and not channel_values_fit(dg.groups[0], records[-1], len(records) - 1):
                return "wrong data group %d: the channels decode to other values" % number
            held[number] = len(records)
        return "sound " + " ".join(str(n) for n in held)
    except Exception as e:  # anything the reader cannot get through is an unreadable file
        return "unreadable %s: %s" % (type(e).__name__, str(e).replace("\n", " "))


def main():
    with open(sys.argv[1]) as manifest:
        lines = [line.rstrip("\n").split("\t") for line in manifest if line.strip()]
    out = sys.stdout
    for fields in lines:
        out.write(judge(fields[0], fields[1:]) + "\n")
    out.flush()


if __name__ == "__main__":
    main()
