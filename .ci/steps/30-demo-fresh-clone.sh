#!/usr/bin/env bash
# The README's demo command works from a fresh clone: it builds, runs the
# demo and shows its file through trovex-inspect (check, CSV, plot), in
# about 30 lines.
set -euo pipefail
cd "$(dirname "$0")/../.."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git clone -q . "$work/trovex"
    tree="$work/trovex"
    export TROVEX_BUILD_DIR=build
else
    tree=$PWD
    export TROVEX_BUILD_DIR="$work/build"
fi
(cd "$tree" && bash examples/run-demo.sh) >"$work/demo.log" 2>&1 || {
    cat "$work/demo.log"
    echo "FAIL: bash examples/run-demo.sh" >&2
    exit 1
}
out="$TROVEX_BUILD_DIR/demo"
case "$out" in /*) ;; *) out="$tree/$out" ;; esac
for f in demo.mf4 demo.csv demo.svg; do
    [ -s "$out/$f" ] || { cat "$work/demo.log"; echo "FAIL: the demo left no $f" >&2; exit 1; }
done
grep -q "no problems found" "$work/demo.log" || {
    cat "$work/demo.log"
    echo "FAIL: trovex-inspect --check found problems in the demo's file" >&2
    exit 1
}
[ "$(wc -l <"$out/demo.csv")" -eq 5001 ] || { echo "FAIL: demo.csv is not 5000 records" >&2; exit 1; }
# What a newcomer reads: about 30 lines once the packages are there (the
# test command before it installed them), the full print one flag away.
lines=$(grep -c '' "$work/demo.log")
[ "$lines" -le 40 ] || { cat "$work/demo.log"; echo "FAIL: the demo printed $lines lines, not about 30" >&2; exit 1; }
grep -q -- "run-demo.sh --full" "$work/demo.log" || { echo "FAIL: the demo does not say how to see the full print" >&2; exit 1; }
echo "demo from a fresh clone: ok ($(grep -c . "$work/demo.log") lines of output)"
