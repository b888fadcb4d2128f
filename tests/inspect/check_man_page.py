#!/usr/bin/env python3
"""The man page of trovex-inspect keeps up with the tool: every option its
--help names is described in docs/man/trovex-inspect.1, and groff (where
installed) reads the page without a warning.

Usage: check_man_page.py TROVEX_INSPECT MAN_PAGE
"""
import re
import os
import shutil
import subprocess
import sys


def main():
    inspect, page = sys.argv[1], sys.argv[2]
    usage = subprocess.run([inspect, "--help"], capture_output=True, text=True, check=True).stdout
    roff = open(page, encoding="utf-8").read().replace("\\-", "-")
    faults = [f"{option} is in --help but not in {page}"
              for option in sorted(set(re.findall(r"(?<![\w-])--?[a-z][a-z-]*", usage))) if option not in roff]
    if shutil.which("groff"):
        # groff is not ours: it runs without the sanitizer runtimes a
        # sanitized build preloads into this test.
        environment = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
        checked = subprocess.run(["groff", "-man", "-ww", "-z", page], capture_output=True, text=True,
                                 env=environment)
        if checked.returncode != 0 or checked.stderr:
            faults.append(f"groff: {checked.stderr.strip() or checked.returncode}")
    for fault in faults:
        print(fault, file=sys.stderr)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
