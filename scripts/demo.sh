#!/usr/bin/env bash
# The main job on the built-in simulated board: list the plug-in's items.
set -euo pipefail
bin=${1:-build/bin}
echo "== itemctl list (built-in board)"
"$bin/itemctl" list
echo "== group 0x03: reference clock and multiplier"
"$bin/itemctl" describe 03060013
"$bin/itemctl" set 03010011 65 --apply
"$bin/itemctl" set 03060013 156 --apply
"$bin/itemctl" get 030600F0 || true  # Core Select answers status 0 by design
echo "== flashctl: a 10.65 release, validated and flashed onto the built-in board"
demo_dir=$(mktemp -d)
trap 'rm -rf "$demo_dir"' EXIT
"$bin/flashctl" make-image "$demo_dir/release.bin"
"$bin/flashctl" make-capsule "$demo_dir/release.bin" "$demo_dir/release.cap"
"$bin/flashctl" --state "$demo_dir/board" update "$demo_dir/release.cap"
echo "== flashctl: the same capsule again writes only what the sequence always writes"
"$bin/flashctl" --state "$demo_dir/board" update "$demo_dir/release.cap"
"$bin/flashctl" --state "$demo_dir/board" dump "$demo_dir/installed.bin"
