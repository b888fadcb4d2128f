"""The Python binding as a host uses it: every kind of buffer handed to the
library without a copy, NumPy structured arrays with their channels taken
from the dtype, a with statement that closes the file. Each file is read
back by the independent reader (mdf_reader.py).

Usage: test_binding.py [LIBTROVEX_SO] [unittest options]
It tests the binding `import trovex` finds: the tree's (interface/, with the
library given), or an installed wheel's in a venv (no library given: the
wheel's own). TROVEX_WHEEL_TEST=1 makes it insist on the latter, and on
NumPy being importable."""

import array
import mmap
import os
import struct
import subprocess
import sys
import tempfile
import tracemalloc
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
# The binding of the tree, unless an installed one (a wheel's) comes first.
sys.path.append(os.path.join(HERE, os.pardir, os.pardir, "interface"))

import trovex  # noqa: E402
from mdf_reader import MdfFile, decode  # noqa: E402

try:
    import numpy
except ImportError:
    numpy = None

LIBRARY = None
WHEEL_TEST = os.environ.get("TROVEX_WHEEL_TEST") == "1"
needs_numpy = unittest.skipIf(numpy is None and not WHEEL_TEST, "NumPy is not installed")

# Time f64 (master), a counter u32, a level f32.
RECORD = struct.Struct("<dIf")


def pack(first, count):
    return b"".join(RECORD.pack(i * 0.01, i, i * 0.5) for i in range(first, first + count))


def import_root():
    """The folder on sys.path that `import trovex` took the binding from."""
    here = os.path.dirname(os.path.abspath(trovex.__file__))
    return os.path.dirname(here) if os.path.basename(trovex.__file__) == "__init__.py" else here


class BindingTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.temp = tempfile.TemporaryDirectory(prefix="trovex_binding_")

    @classmethod
    def tearDownClass(cls):
        cls.temp.cleanup()

    def path(self, name):
        return os.path.join(self.temp.name, name)

    def create(self, name):
        return trovex.create(self.path(name), library=LIBRARY)

    @staticmethod
    def declare_counter_group(lib):
        assert lib.channel_group("Counter", "", RECORD.size) == 1
        assert lib.channel("Time", trovex.FLOAT, 0, 8, unit="s", master=True) == 1
        assert lib.channel("Count", trovex.UINT, 8, 4) == 1
        assert lib.channel("Level", trovex.FLOAT, 12, 4) == 1
        assert lib.save() == 1

    def read_back(self, name):
        """The only channel group of the file and its records."""
        mdf = MdfFile(self.path(name))
        self.assertEqual(len(mdf.data_groups), 1)
        dg = mdf.data_groups[0]
        return dg.groups[0], mdf.records(dg) if dg.data_link else []

    # -- buffers ------------------------------------------------------------

    def test_every_kind_of_buffer_reaches_the_file_as_it_is(self):
        with open(self.path("source.bin"), "wb") as f:
            f.write(pack(40, 10))
        with open(self.path("source.bin"), "rb") as f:
            read_only_map = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)
        writable_map = mmap.mmap(-1, 5 * RECORD.size)
        writable_map.write(pack(50, 5))
        pieces = [
            pack(0, 10),                                       # bytes
            bytearray(pack(10, 10)),                           # writable
            memoryview(pack(15, 20))[5 * RECORD.size:15 * RECORD.size],  # read-only, inside a larger one
            array.array("B", pack(30, 10)),
            read_only_map,
            writable_map,
            b"",
        ]
        with self.create("buffers.mf4") as lib:
            self.declare_counter_group(lib)
            for piece in pieces:
                self.assertEqual(lib.write(piece), trovex.WRITE_OK)
            with self.assertRaises(TypeError):
                lib.write([1, 2, 3])
            with self.assertRaises(TypeError):
                lib.write("text")
        read_only_map.close()
        writable_map.close()
        group, records = self.read_back("buffers.mf4")
        self.assertEqual(group.cycle_count, 55)
        self.assertEqual(b"".join(records), pack(0, 55))

    def test_write_copies_no_records(self):
        records = bytearray(pack(0, 1)) * (1 << 21)  # 32 MiB
        with self.create("no_copy.mf4") as lib:
            self.declare_counter_group(lib)
            tracemalloc.start()
            try:
                self.assertEqual(lib.write(records, 1 << 20), trovex.WRITE_OK)
                self.assertEqual(lib.write(bytes(records[:1 << 20])), trovex.WRITE_OK)
                _, peak = tracemalloc.get_traced_memory()
            finally:
                tracemalloc.stop()
        # The 1 MiB slice is the test's own; a copy of the records would be 32.
        self.assertLess(peak, 4 << 20)
        group, _ = self.read_back("no_copy.mf4")
        self.assertEqual(group.cycle_count, (1 << 21) + (1 << 20) // RECORD.size)

    def test_a_buffer_larger_than_one_call_goes_in_pieces(self):
        saved = trovex.MAX_CALL_BYTES
        trovex.MAX_CALL_BYTES = 1000  # pieces that split records
        try:
            with self.create("pieces.mf4") as lib:
                self.declare_counter_group(lib)
                self.assertEqual(lib.write(pack(0, 700)), trovex.WRITE_OK)
        finally:
            trovex.MAX_CALL_BYTES = saved
        group, records = self.read_back("pieces.mf4")
        self.assertEqual(b"".join(records), pack(0, 700))

    # -- NumPy --------------------------------------------------------------

    @needs_numpy
    def test_structured_array_with_channels_from_its_dtype(self):
        kinds = ["u1", "u2", "u4", "u8", "i1", "i2", "i4", "i8", "f4", "f8", "?"]
        # aligned: padding between the fields and at the end of the record.
        dtype = numpy.dtype([("Time", "<f8")] + [("x_" + k.replace("?", "bool"), "<" + k) for k in kinds],
                            align=True)
        records = numpy.zeros(3000, dtype=dtype)
        records["Time"] = numpy.arange(3000) * 0.001
        for name in dtype.names[1:]:
            kind = dtype[name]
            values = numpy.arange(3000) * (-7 if kind.kind == "i" else 7)
            records[name] = values if kind.kind != "b" else values % 2
        read_only = records[1000:].copy()
        read_only.flags.writeable = False
        with self.create("numpy.mf4") as lib:
            self.assertEqual(lib.channel_group_from_dtype(
                "Bench", "from a dtype", dtype, master="Time", units={"Time": "s", "x_f4": "V"},
                comments={"x_u2": "a counter"}, conversions={"x_i4": (0.5, -3.0)}), 1)
            self.assertEqual(lib.save(), 1)
            self.assertEqual(lib.write(records[:1000]), trovex.WRITE_OK)
            self.assertEqual(lib.write(read_only), trovex.WRITE_OK)
        group, data = self.read_back("numpy.mf4")
        self.assertEqual(group.data_bytes, dtype.itemsize)
        self.assertEqual([cn.name for cn in group.channels], list(dtype.names))
        for cn in group.channels:
            field, offset = dtype.fields[cn.name][:2]
            self.assertEqual((cn.byte_offset, cn.bit_count), (offset, 8 * field.itemsize), cn.name)
            expected_type = {"u": trovex.UINT, "b": trovex.UINT, "i": trovex.INT, "f": trovex.FLOAT}
            self.assertEqual(cn.data_type, expected_type[field.kind], cn.name)
        by_name = {cn.name: cn for cn in group.channels}
        self.assertEqual((by_name["Time"].type, by_name["Time"].sync_type, by_name["Time"].unit), (2, 1, "s"))
        self.assertEqual((by_name["x_f4"].unit, by_name["x_u2"].comment), ("V", "a counter"))
        self.assertEqual(by_name["x_i4"].conversion["values"], [-3.0, 0.5])
        self.assertEqual(by_name["x_u1"].conversion["values"], [0.0, 1.0])
        self.assertEqual(len(data), 3000)
        for index in (0, 1, 999, 1000, 2999):
            for cn in group.channels:
                self.assertEqual(decode(cn, data[index]), records[index][cn.name].item(), (index, cn.name))

    @needs_numpy
    def test_what_no_channel_fits_is_refused_before_the_group_is_written(self):
        refused = [
            ([("a", ">i4")], "big-endian"),
            ([("a", "<f2")], "has no channel"),
            ([("a", "<c8")], "has no channel"),
            ([("a", "U4")], "has no channel"),
            ([("a", "<M8[ns]")], "has no channel"),
            ([("a", "<f8", (3,))], "sub-array"),
            ([("a", [("b", "<u2")])], "nested"),
        ]
        with self.create("refused.mf4") as lib:
            for fields, message in refused:
                with self.subTest(fields=fields), self.assertRaisesRegex(ValueError, message):
                    lib.channel_group_from_dtype("G", "", numpy.dtype(fields))
            for arguments, message in [({"master": "t"}, "master"), ({"units": {"Time": "s"}}, "units"),
                                       ({"conversions": {"v": (1.0, 0.0), "w": (2.0, 0.0)}}, "conversions for fields the dtype does not have: w")]:
                with self.subTest(arguments=arguments), self.assertRaisesRegex(ValueError, message):
                    lib.channel_group_from_dtype("G", "", numpy.dtype([("v", "<u2")]), **arguments)
            with self.assertRaisesRegex(ValueError, "not a structured dtype"):
                lib.channel_group_from_dtype("G", "", numpy.dtype("<f8"))
            lib.save()
        self.assertEqual(MdfFile(self.path("refused.mf4")).data_groups, [])

    @needs_numpy
    def test_a_strided_view_is_refused_and_nothing_written(self):
        records = numpy.frombuffer(pack(0, 100), dtype=[("t", "<f8"), ("n", "<u4"), ("v", "<f4")])
        with self.create("strided.mf4") as lib:
            self.declare_counter_group(lib)
            with self.assertRaisesRegex(ValueError, "not contiguous"):
                lib.write(records[::2])
            self.assertEqual(lib.write(records[:3]), trovex.WRITE_OK)
        group, data = self.read_back("strided.mf4")
        self.assertEqual(b"".join(data), pack(0, 3))

    # -- the with statement, the module alone ------------------------------

    def test_with_closes_the_file_also_when_the_block_raises(self):
        with self.assertRaisesRegex(RuntimeError, "host failed"):
            with self.create("raised.mf4") as lib:
                self.declare_counter_group(lib)
                self.assertEqual(lib.write(pack(0, 25)), trovex.WRITE_OK)
                raise RuntimeError("host failed")
        self.assertEqual(lib.close(), -1)  # closed already
        group, records = self.read_back("raised.mf4")
        self.assertEqual((group.cycle_count, b"".join(records)), (25, pack(0, 25)))
        with self.assertRaisesRegex(OSError, "cannot create"):
            trovex.create(self.path("no such folder/x.mf4"), library=LIBRARY)
        with trovex.Library(LIBRARY) as idle:  # no file open: nothing to close
            self.assertEqual(idle.save(), 0)

    def test_the_module_imports_and_writes_without_numpy(self):
        script = ("import sys; sys.modules['numpy'] = None\n"
                  "import trovex\n"
                  "with trovex.create(sys.argv[1], library=sys.argv[2] or None) as lib:\n"
                  "    assert lib.channel_group('G', '', 1) == 1 and lib.channel('n', trovex.UINT, 0, 1) == 1\n"
                  "    assert lib.save() == 1 and lib.write(bytes(range(7))) == 0\n")
        environment = dict(os.environ, PYTHONPATH=import_root())
        subprocess.run([sys.executable, "-c", script, self.path("plain.mf4"), LIBRARY or ""],
                       env=environment, check=True, timeout=60)
        group, records = self.read_back("plain.mf4")
        self.assertEqual(b"".join(records), bytes(range(7)))

    @unittest.skipUnless(WHEEL_TEST, "not the test of an installed wheel")
    def test_the_wheel_brings_its_own_library(self):
        self.assertIsNotNone(numpy, "the wheel test runs with NumPy")
        package = os.path.dirname(os.path.realpath(trovex.__file__))
        self.assertTrue(package.startswith(os.path.realpath(sys.prefix) + os.sep), package)
        self.assertEqual(os.path.dirname(os.path.realpath(trovex.find_library())), package)
        self.assertEqual(trovex.Library().path, trovex.find_library())


def main():
    global LIBRARY
    args = sys.argv[1:]
    if args and not args[0].startswith("-"):
        LIBRARY = args.pop(0)
    unittest.main(argv=[sys.argv[0]] + args, verbosity=2)


if __name__ == "__main__":
    main()
