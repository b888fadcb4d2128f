#!/usr/bin/env python3
"""The README's quick start and the documents' links stay true.

The first ```sh block of README.md holds exactly two lines, the demo command
and the test command, and both scripts exist; every relative link in README.md
and docs/*.md leads to a file of the tree.
Usage: check_readme.py SOURCE_DIR
"""
import pathlib
import re
import sys

EXPECTED = ["bash examples/run-demo.sh", "bash tests/run-all.sh"]


def main():
    root = pathlib.Path(sys.argv[1])
    faults = []
    readme = (root / "README.md").read_text(encoding="utf-8")
    block = re.search(r"^```sh\n(.*?)^```", readme, re.M | re.S)
    if block is None:
        faults.append("README.md has no ```sh block")
    else:
        lines = block.group(1).splitlines()
        if lines != EXPECTED:
            faults.append(f"the first ```sh block of README.md is {lines}, expected {EXPECTED}")
        for line in lines:
            script = root / line.split()[-1]
            if not script.is_file():
                faults.append(f"{line}: {script} does not exist")
    quick = readme.find("Quick start")
    if quick < 0 or block is None or block.start() < quick:
        faults.append("the ```sh block is not in the README's Quick start section")
    for doc in [root / "README.md", *sorted((root / "docs").glob("*.md"))]:
        for target in re.findall(r"\]\(([^)#\s]+)(?:#[^)]*)?\)", doc.read_text(encoding="utf-8")):
            if re.match(r"[a-z]+:", target):
                continue
            if not (doc.parent / target).exists():
                faults.append(f"{doc.relative_to(root)}: link to {target} leads nowhere")
    for fault in faults:
        print(fault, file=sys.stderr)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
