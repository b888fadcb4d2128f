#!/usr/bin/env python3
"""Writes the wheel of trovex: the package `trovex` (interface/trovex.py as
its __init__.py, set to load the library beside it) and libtrovex.so.N, with
the METADATA, WHEEL and RECORD files pip reads. Standard library only, no
network: the wheel is a zip file of a fixed layout.

Usage: make_wheel.py --module interface/trovex.py --library libtrovex.so.0
                     --version 0.1.0 --license LICENSE --out DIR [--platform TAG]

The tag is py3-none-PLATFORM: the module runs on any Python 3, the library on
the platform it was built for (PLATFORM: this Python's, e.g. linux_x86_64).
Entries carry the time of SOURCE_DATE_EPOCH (else 1980-01-01), so the same
inputs give the same bytes."""

import argparse
import base64
import hashlib
import os
import sys
import sysconfig
import time
import zipfile

NAME = "trovex"
SUMMARY = "Writer of ASAM MDF 4 measurement files (ctypes binding with its library)"
DESCRIPTION = """\
trovex writes ASAM MDF 4 measurement files. This package holds its Python
binding, a module over ctypes, and the library it drives, so that any Python 3
on the platform can use it, in a venv or not.

    import trovex
    with trovex.create("run.mf4") as lib:
        lib.channel_group_from_dtype("Bench", "", records.dtype, master="Time")
        lib.save()
        lib.write(records)

NumPy structured arrays and any other buffer are written without a copy;
NumPy is optional.
"""


def module_text(source, soname):
    """The binding as the wheel holds it: the library beside the module."""
    with open(source, encoding="utf-8") as f:
        text = f.read()
    for line in ("_LIBRARY_FROM_HERE = None", '_SONAME = "libtrovex.so.0"'):
        if "\n" + line + "\n" not in text:
            sys.exit(f"make_wheel.py: {source} has no line {line!r}")
    text = text.replace("\n_LIBRARY_FROM_HERE = None\n", f'\n_LIBRARY_FROM_HERE = "{soname}"\n')
    return text.replace('\n_SONAME = "libtrovex.so.0"\n', f'\n_SONAME = "{soname}"\n')


def metadata(version):
    fields = [
        ("Metadata-Version", "2.1"),
        ("Name", NAME),
        ("Version", version),
        ("Summary", SUMMARY),
        ("License", "MIT"),
        ("Requires-Python", ">=3.8"),
        ("Classifier", "License :: OSI Approved :: MIT License"),
        ("Classifier", "Programming Language :: Python :: 3"),
        ("Classifier", "Programming Language :: Python :: Implementation :: CPython"),
        ("Classifier", "Topic :: Scientific/Engineering"),
        ("Description-Content-Type", "text/plain"),
    ]
    return "".join(f"{key}: {value}\n" for key, value in fields) + "\n" + DESCRIPTION


def wheel_file(tag):
    return ("Wheel-Version: 1.0\n"
            "Generator: trovex make_wheel.py\n"
            "Root-Is-Purelib: false\n"
            f"Tag: {tag}\n")


def record_line(path, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode("ascii")
    return f"{path},sha256={digest},{len(data)}\n"


def entry_time():
    epoch = os.environ.get("SOURCE_DATE_EPOCH")
    if epoch is None:
        return (1980, 1, 1, 0, 0, 0)
    return time.gmtime(max(int(epoch), 315532800))[:6]  # zip times start in 1980


def write_wheel(path, files):
    """files: (name in the wheel, bytes, executable), RECORD made last."""
    stamp = entry_time()
    dist_info = files[-1][0].split("/")[0]
    record = "".join(record_line(name, data) for name, data, _ in files)
    record += f"{dist_info}/RECORD,,\n"
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as wheel:
        for name, data, executable in files + [(f"{dist_info}/RECORD", record.encode(), False)]:
            info = zipfile.ZipInfo(name, stamp)
            info.external_attr = (0o100755 if executable else 0o100644) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            wheel.writestr(info, data)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--module", required=True, help="interface/trovex.py")
    parser.add_argument("--library", required=True, help="the built libtrovex.so.N (stripped)")
    parser.add_argument("--version", required=True)
    parser.add_argument("--license", required=True)
    parser.add_argument("--soname", default="libtrovex.so.0")
    parser.add_argument("--platform", default=sysconfig.get_platform().replace("-", "_").replace(".", "_"))
    parser.add_argument("--out", required=True)
    args = parser.parse_args()

    tag = f"py3-none-{args.platform}"
    dist_info = f"{NAME}-{args.version}.dist-info"
    with open(args.library, "rb") as f:
        library = f.read()
    with open(args.license, "rb") as f:
        license_text = f.read()
    files = [
        (f"{NAME}/__init__.py", module_text(args.module, args.soname).encode("utf-8"), False),
        (f"{NAME}/{args.soname}", library, True),
        (f"{dist_info}/LICENSE", license_text, False),
        (f"{dist_info}/METADATA", metadata(args.version).encode("utf-8"), False),
        (f"{dist_info}/top_level.txt", f"{NAME}\n".encode(), False),
        (f"{dist_info}/WHEEL", wheel_file(tag).encode(), False),
    ]
    os.makedirs(args.out, exist_ok=True)
    path = os.path.join(args.out, f"{NAME}-{args.version}-{tag}.whl")
    write_wheel(path, files)
    print(path)


if __name__ == "__main__":
    main()
