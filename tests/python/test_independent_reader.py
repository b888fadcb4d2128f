"""Writes measurement files through libtrovex.so with the ctypes binding
(interface/trovex.py), as a host does, and reads them back with an
independent parser of the MDF 4 blocks, checking every value. With TROVEX_INSPECT set, trovex-inspect must also find no problem
in each file, and its CSV must give the same physical values.

Usage: test_independent_reader.py LIBTROVEX_SO [unittest options]
(or TROVEX_LIBRARY in the environment)."""

import csv
import decimal
import io
import math
import os
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import xml.etree.ElementTree as ElementTree

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
# The binding of the tree, unless PYTHONPATH names another one first.
sys.path.append(os.path.join(HERE, os.pardir, os.pardir, "interface"))

from mdf_reader import MdfFile, decode  # noqa: E402
from trovex import FLOAT, INT, UINT, Library  # noqa: E402

LIBRARY = None
INSPECT = os.environ.get("TROVEX_INSPECT")


def f32(value):
    """The nearest 32-bit float, as a Python float."""
    return struct.unpack("<f", struct.pack("<f", value))[0]


def single_precision_limit(raw, factor, offset):
    return f32(f32(f32(raw) * f32(factor)) + f32(offset))


FORMATS = {(UINT, 1): "B", (UINT, 2): "H", (UINT, 4): "I", (UINT, 8): "Q",
           (INT, 1): "b", (INT, 2): "h", (INT, 4): "i", (INT, 8): "q",
           (FLOAT, 4): "f", (FLOAT, 8): "d"}


class Planned:
    """One channel as the host describes it."""

    def __init__(self, name, data_type, size, unit="", comment="", master=False, factor=1.0, offset=0.0,
                 value_range=None, conv_name="", conv_unit="", conv_comment=""):
        self.name, self.data_type, self.size = name, data_type, size
        self.unit, self.comment, self.master = unit, comment, master
        self.factor, self.offset, self.value_range = factor, offset, value_range
        self.conv_name, self.conv_unit, self.conv_comment = conv_name, conv_unit, conv_comment
        self.byte_offset = 0


class Group:
    """A channel group: its channels laid out in order, and its records."""

    def __init__(self, name, comment, planned):
        self.name, self.comment, self.planned = name, comment, planned
        offset = 0
        for plan in planned:
            plan.byte_offset = offset
            offset += plan.size
        self.record_length = offset
        self.format = "<" + "".join(FORMATS[(s.data_type, s.size)] for s in planned)
        assert struct.calcsize(self.format) == self.record_length
        self.rows = []

    def pack(self, rows):
        self.rows.extend(rows)
        return b"".join(struct.pack(self.format, *row) for row in rows)

    def declare(self, lib):
        assert lib.channel_group(self.name, self.comment, self.record_length) == 1
        for s in self.planned:
            assert lib.channel(s.name, s.data_type, s.byte_offset, s.size, unit=s.unit, comment=s.comment,
                               master=s.master, factor=s.factor, conv_offset=s.offset, value_range=s.value_range,
                               conv_name=s.conv_name, conv_unit=s.conv_unit, conv_comment=s.conv_comment) == 1


def decimals(value):
    """Digits after the point of the shortest text of a float (repr)."""
    exponent = decimal.Decimal(repr(float(value))).as_tuple().exponent
    return max(0, -exponent)


def linear_as_decimal(raw, factor, offset):
    """factor x raw + offset as trovex-inspect's CSV gives it: the decimal the
    operands write, as long as it has at most 15 significant digits."""
    value = factor * raw + offset
    places = max((0 if isinstance(raw, int) else decimals(raw)) + decimals(factor), decimals(offset))
    if math.isfinite(value) and places <= 300 and abs(value) < 10.0 ** (15 - places):
        return float("%.*f" % (places, value))
    return value


def same(a, b):
    if isinstance(a, float) and isinstance(b, float) and math.isnan(a) and math.isnan(b):
        return True
    return a == b


class IndependentReaderTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.lib = Library(LIBRARY)
        cls.temp = tempfile.TemporaryDirectory(prefix="trovex_python_")

    @classmethod
    def tearDownClass(cls):
        cls.temp.cleanup()

    def path(self, name):
        return os.path.join(self.temp.name, name)

    # -- checks shared by every layout -------------------------------------

    def check_groups(self, mdf, groups):
        """Every data group holds one of `groups` (None: a group without records)."""
        self.assertEqual(len(mdf.data_groups), len(groups))
        for dg, group in zip(mdf.data_groups, groups):
            self.assertEqual(dg.record_id_size, 0)
            self.assertEqual(len(dg.groups), 1)
            cg = dg.groups[0]
            self.assertEqual(cg.name, group.name)
            self.assertEqual(cg.comment, group.comment)
            self.assertEqual(cg.record_id, 1)
            self.assertEqual((cg.flags, cg.data_bytes, cg.inval_bytes), (0, group.record_length, 0))
            self.assertEqual(cg.cycle_count, len(group.rows))
            self.check_channels(cg, group)
            if not group.rows:
                self.assertEqual(dg.data_link, 0)
                continue
            records = mdf.records(dg)
            self.assertEqual(len(records), len(group.rows))
            for index, (record, row) in enumerate(zip(records, group.rows)):
                values = tuple(decode(cn, record) for cn in cg.channels)
                self.assertTrue(all(same(a, b) for a, b in zip(values, row)),
                                "record %d of %s: %r, expected %r" % (index, group.name, values, row))

    def check_channels(self, cg, group):
        self.assertEqual(len(cg.channels), len(group.planned))
        for cn, s in zip(cg.channels, group.planned):
            self.assertEqual(cn.name, s.name)
            self.assertEqual(cn.unit, s.unit)
            self.assertEqual(cn.type, 2 if s.master else 0)
            self.assertEqual(cn.sync_type, 1 if s.master else 0)
            self.assertEqual(cn.data_type, s.data_type)
            self.assertEqual((cn.byte_offset, cn.bit_offset, cn.bit_count), (s.byte_offset, 0, 8 * s.size))
            if s.value_range is None:
                self.assertEqual((cn.flags, cn.range_min, cn.range_max), (0, 0.0, 0.0))
            else:
                self.assertEqual((cn.flags, cn.range_min, cn.range_max), (8, *s.value_range))
            if s.master:
                self.assertIsNone(cn.comment)
                self.assertIsNone(cn.conversion)
                continue
            self.assertEqual(cn.comment, s.comment)
            cc = cn.conversion
            self.assertIsNotNone(cc)
            self.assertEqual((cc["type"], cc["values"]), (1, [s.offset, s.factor]))
            self.assertEqual((cc["name"], cc["unit"], cc["comment"]), (s.conv_name, s.conv_unit, s.conv_comment))
            low, high = s.value_range if s.value_range is not None else (0.0, 0.0)
            self.assertEqual(cc["flags"] & 2, 2)
            self.assertEqual(cc["min"], single_precision_limit(low, s.factor, s.offset))
            self.assertEqual(cc["max"], single_precision_limit(high, s.factor, s.offset))

    def run_inspect(self, *args):
        return subprocess.run([INSPECT, *args], capture_output=True, text=True, timeout=120)

    def cross_check(self, path, groups, live=False):
        """trovex-inspect finds no problem, and its CSV and plot agree with this reader.

        In a live file a block a worker has written may not be listed yet:
        the one warning allowed there."""
        if not INSPECT:
            return
        checked = self.run_inspect("--check", path)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
        lines = checked.stdout.splitlines()
        if live:
            lines = [line for line in lines if "reached by no link from the header block" not in line]
        self.assertEqual(len(lines), 1, checked.stdout)
        self.assertIn("no problems found", checked.stdout)
        printed = self.run_inspect(path)
        self.assertEqual(printed.returncode, 0, printed.stderr)
        for index, group in enumerate(groups):
            exported = self.run_inspect("--csv", "%d:0" % index, path)
            self.assertEqual(exported.returncode, 0, exported.stderr)
            rows = list(csv.reader(io.StringIO(exported.stdout)))
            titles = [s.name + (" [%s]" % s.unit if s.unit else "") for s in group.planned]
            self.assertEqual(rows[0], titles)
            self.assertEqual(len(rows) - 1, len(group.rows))
            for text_row, row in zip(rows[1:], group.rows):
                for text, raw, s in zip(text_row, row, group.planned):
                    self.assertTrue(self.csv_value_matches(text, raw, s), "%s: %r for %r" % (s.name, text, raw))
        if groups and groups[0].rows:
            svg_path = path + ".svg"
            plotted = self.run_inspect("--plot", "0:0/" + groups[0].planned[-1].name, path, "-o", svg_path)
            self.assertEqual(plotted.returncode, 0, plotted.stderr)
            root = ElementTree.parse(svg_path).getroot()
            self.assertTrue(root.tag.endswith("svg"))
            paths = [e for e in root.iter() if e.tag.endswith("path")]
            self.assertEqual(len(paths), 1)

    @staticmethod
    def csv_value_matches(text, raw, s):
        identity = s.master or (s.factor == 1.0 and s.offset == 0.0)
        if not identity:
            return float(text) == linear_as_decimal(raw, s.factor, s.offset)
        if s.data_type == FLOAT:
            value = float(text)
            if s.size == 4:
                value = f32(value)
            return same(value, raw)
        return int(text) == raw

    # -- layouts ----------------------------------------------------------

    def test_one_group_in_one_bulk_call(self):
        path = self.path("bulk.mf4")
        lib = self.lib
        self.assertEqual(lib.create(path, "pyhost", 410), 1)
        lib.header("<HDcomment><TX>bench run 7</TX></HDcomment>", 1600000000, 2)
        lib.history("<FHcomment><TX>written by the python host</TX></FHcomment>")
        group = Group("Engine", "engine bus", [
            Planned("Time", FLOAT, 8, unit="s", master=True),
            Planned("Speed", UINT, 2, unit="km/h", comment="vehicle speed", factor=0.1, offset=-40.0,
                 value_range=(0.0, 4095.0), conv_name="speed", conv_unit="km/h", conv_comment="linear"),
            Planned("Torque", INT, 4, unit="Nm", comment="", value_range=(-1e6, 1e6)),
            Planned("Lambda", FLOAT, 4, comment="air ratio", factor=1.0, offset=0.0),
        ])
        group.declare(lib)
        self.assertEqual(lib.save(), 1)
        rows = [(i * 0.001, (i * 37) % 4096, (i * 7919) % 200001 - 100000, f32(0.8 + (i % 100) / 250))
                for i in range(3000)]
        # 18-byte records in 4096-byte blocks: records straddle the blocks.
        self.assertEqual(lib.write(group.pack(rows), 4096), 0)
        self.assertEqual(lib.save(), 1)
        self.assertNotEqual(lib.close(), 0)

        mdf = MdfFile(path)
        self.assertEqual(mdf.file_id, b"MDF     ")
        self.assertEqual(mdf.version_text, b"4.10    ")
        self.assertEqual(mdf.program, b"pyhost  ")
        self.assertEqual((mdf.version, mdf.unfinalized), (410, (0, 0)))
        self.assertEqual((mdf.start_time_ns, mdf.tz_offset, mdf.dst_offset, mdf.time_flags),
                         (1600000000 * 10**9, 0, 0, 2))
        self.assertEqual(mdf.comment, "<HDcomment><TX>bench run 7</TX></HDcomment>")
        self.assertEqual(len(mdf.history), 1)
        time_ns, tz, dst, flags, comment = mdf.history[0]
        # UTC, with the offsets of the local time at that moment beside it.
        self.assertEqual(time_ns % 10**9, 0)
        local = time.localtime(time_ns // 10**9)
        self.assertEqual(flags, 2)
        self.assertEqual((tz + dst) * 60, local.tm_gmtoff)
        if not local.tm_isdst:
            self.assertEqual(dst, 0)
        self.assertEqual(comment, "<FHcomment><TX>written by the python host</TX></FHcomment>")
        self.check_groups(mdf, [group])
        blocks = mdf.data_blocks(mdf.data_groups[0])
        self.assertEqual(len(blocks), math.ceil(3000 * 18 / 4096))
        for block in blocks:
            self.assertEqual(block.id, "DZ")
            org_type, zip_type, parameter, _org, _length = mdf.dz_header(block)
            self.assertEqual((org_type, zip_type, parameter), (b"DT", 1, 18))
        self.cross_check(path, [group])

    def test_several_data_groups(self):
        path = self.path("groups.mf4")
        lib = self.lib
        self.assertEqual(lib.create(path), 1)
        groups = [
            Group("Fast", "1 kHz", [Planned("t", FLOAT, 8, unit="s", master=True), Planned("a", INT, 2, comment="x")]),
            Group("Slow", "", [Planned("t", FLOAT, 8, unit="s", master=True), Planned("b", FLOAT, 8, factor=2.5,
                                                                            offset=1.0)]),
            Group("Never written", "declared only", [Planned("c", UINT, 1)]),
            Group("Counter", None, [Planned("n", UINT, 4, unit="")]),
        ]
        data = {
            0: [(i / 1000, (i * 13) % 65536 - 32768) for i in range(1500)],
            1: [(i / 10, math.cos(i / 7)) for i in range(40)],
            3: [(i * 3,) for i in range(700)],
        }
        for index, group in enumerate(groups):
            self.assertEqual(lib.data_group(), 1)
            group.declare(lib)
            rows = data.get(index, [])
            for start in range(0, len(rows), 256):  # several bulk calls per group
                self.assertEqual(lib.write(group.pack(rows[start:start + 256]), 2048), 0)
        self.assertEqual(lib.save(), 1)
        self.assertNotEqual(lib.close(), 0)
        self.check_groups(MdfFile(path), groups)
        self.cross_check(path, groups)

    def test_one_call_per_record_fills_whole_blocks(self):
        path = self.path("per_record.mf4")
        lib = self.lib
        self.assertEqual(lib.create(path), 1)
        group = Group("Samples", "one call each", [Planned("t", FLOAT, 8, unit="s", master=True),
                                                  Planned("v", UINT, 4, factor=0.5, offset=-3.0)])
        group.declare(lib)
        lib.save()
        for i in range(3000):
            self.assertEqual(lib.write(group.pack([(i * 0.02, i * i)]), 4800), 0)
        # While the file is open the last records rest uncompressed in a DT
        # block, and a full room whose DZ block is not made yet stays one too.
        live = MdfFile(path)
        self.check_groups(live, [group])
        blocks = list(live.data_blocks(live.data_groups[0]))
        ids = [b.id for b in blocks]
        self.assertEqual(ids[-1], "DT")
        self.assertEqual(ids, sorted(ids, key=lambda kind: kind == "DT"), "DT blocks only behind the DZ blocks")
        self.assertEqual([live.original_length(b) for b in blocks], [4800] * 7 + [2400])
        self.cross_check(path, [group], live=True)
        lib.save()
        lib.close()
        mdf = MdfFile(path)
        self.check_groups(mdf, [group])
        blocks = list(mdf.data_blocks(mdf.data_groups[0]))
        self.assertEqual([mdf.original_length(b) for b in blocks], [4800] * 7 + [2400])
        self.assertTrue(all(b.id == "DZ" for b in blocks))
        self.cross_check(path, [group])

    def test_records_split_over_calls(self):
        path = self.path("split.mf4")
        lib = self.lib
        self.assertEqual(lib.create(path), 1)
        group = Group("Split", "pieces", [Planned("t", FLOAT, 8, master=True), Planned("x", INT, 4, factor=0.25)])
        group.declare(lib)
        lib.save()
        stream = group.pack([(i * 0.5, -i * 1001) for i in range(500)])
        cuts = [0]
        while cuts[-1] < len(stream):
            cuts.append(min(len(stream), cuts[-1] + 1 + (len(cuts) * 7) % 29))
        for start, end in zip(cuts, cuts[1:]):
            self.assertEqual(lib.write(stream[start:end], 100), 0)
        self.assertEqual(lib.write(b""), 0)
        lib.save()
        lib.close()
        self.check_groups(MdfFile(path), [group])
        self.cross_check(path, [group])

    def test_every_data_type(self):
        path = self.path("types.mf4")
        lib = self.lib
        self.assertEqual(lib.create(path), 1)
        planned = [Planned("t", FLOAT, 8, unit="s", master=True)]
        extremes = []
        for data_type, size in [(UINT, 1), (UINT, 2), (UINT, 4), (UINT, 8), (INT, 1), (INT, 2), (INT, 4),
                                (INT, 8), (FLOAT, 4), (FLOAT, 8)]:
            planned.append(Planned("%s%d" % ({UINT: "u", INT: "i", FLOAT: "f"}[data_type], size * 8), data_type,
                              size))
            if data_type == UINT:
                extremes.append([0, 1, 2 ** (8 * size) - 1, 2 ** (8 * size - 1)])
            elif data_type == INT:
                extremes.append([0, -1, -2 ** (8 * size - 1), 2 ** (8 * size - 1) - 1])
            else:
                tiny = f32(1.5e-45) if size == 4 else 5e-324
                extremes.append([0.0, -0.0, math.inf, tiny, -1.25, math.nan, f32(3.4e38) if size == 4 else 1.7e308])
        group = Group("Types", "every data type", planned)
        group.declare(lib)
        lib.save()
        rows = []
        for i in range(64):
            rows.append(tuple([i * 0.125] + [column[i % len(column)] for column in extremes]))
        self.assertEqual(lib.write(group.pack(rows), 512), 0)
        lib.save()
        lib.close()
        self.check_groups(MdfFile(path), [group])
        self.cross_check(path, [group])

    def test_a_host_that_never_calls_save(self):
        """The first WriteData and CloseMDF4 store the header block's links."""
        path = self.path("unsaved.mf4")
        lib = self.lib
        self.assertEqual(lib.create(path), 1)
        lib.history("<FHcomment><TX>no SaveMDF4</TX></FHcomment>")
        group = Group("Unsaved", "", [Planned("t", FLOAT, 8, unit="s", master=True), Planned("v", INT, 4)])
        group.declare(lib)
        self.assertEqual(lib.write(group.pack([(i * 0.01, i - 50) for i in range(100)])), 0)
        live = MdfFile(path)  # as a host killed now leaves it
        self.assertEqual(len(live.history), 1)
        self.check_groups(live, [group])
        self.cross_check(path, [group])
        self.assertEqual(lib.close(), 1)
        mdf = MdfFile(path)
        self.assertEqual(len(mdf.history), 1)
        self.check_groups(mdf, [group])
        self.cross_check(path, [group])

    def test_texts_beyond_ascii(self):
        path = self.path("texts.mf4")
        lib = self.lib
        self.assertEqual(lib.create(path, "progr\u00e4\u00e4"), 1)  # 9 bytes of UTF-8, cut after 8
        lib.header("<HDcomment><TX>Messfahrt M\u00fcnchen \u2192 Graz</TX></HDcomment>", 0, 0)
        group = Group("Antrieb \u00b5C", "Kommentar \u6e29\u5ea6 \U0001F600", [
            Planned("Zeit", FLOAT, 8, unit="s", master=True),
            Planned("Temperatur \u6e29\u5ea6", INT, 2, unit="\u00b0C", comment="\U0001F321 sensor",
                 conv_name="\u00f6l", conv_unit="\u00b0C", conv_comment="\u2014"),
        ])
        group.declare(lib)
        lib.write(group.pack([(0.0, -40), (0.5, 125)]))
        lib.save()
        lib.close()
        mdf = MdfFile(path)
        self.assertEqual(mdf.program, "progr\u00e4\u00e4".encode("utf-8")[:8])
        self.assertEqual(mdf.comment, "<HDcomment><TX>Messfahrt M\u00fcnchen \u2192 Graz</TX></HDcomment>")
        self.check_groups(mdf, [group])
        self.cross_check(path, [group])


def main():
    global LIBRARY
    args = sys.argv[1:]
    if args and not args[0].startswith("-"):
        LIBRARY = args.pop(0)
    LIBRARY = LIBRARY or os.environ.get("TROVEX_LIBRARY")
    if not LIBRARY:
        sys.exit("usage: test_independent_reader.py LIBTROVEX_SO [unittest options]")
    unittest.main(argv=[sys.argv[0]] + args, verbosity=2)


if __name__ == "__main__":
    main()
