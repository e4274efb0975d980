#!/usr/bin/env bash
# The main job on the built-in simulated board: list the plug-in's items.
set -euo pipefail
bin=${1:-build/bin}
echo "== itemctl list (built-in board)"
"$bin/itemctl" list
echo "== itemctl sensors (built-in board)"
"$bin/itemctl" sensors
echo "== itemctl: the CPU fan follows a software temperature of 75 °C (\"SIO Fan Source\")"
"$bin/itemctl" watch 06030012 06040013 --set 04060022 --payload 0,75 --count 4 --interval 2000
echo "== flashctl: a 10.65 release, validated and flashed onto the built-in board"
demo_dir=$(mktemp -d)
trap 'rm -rf "$demo_dir"' EXIT
"$bin/flashctl" make-image "$demo_dir/release.bin"
"$bin/flashctl" make-capsule "$demo_dir/release.bin" "$demo_dir/release.cap"
"$bin/flashctl" --state "$demo_dir/board" update "$demo_dir/release.cap"
echo "== flashctl: the same capsule again writes only what the sequence always writes"
"$bin/flashctl" --state "$demo_dir/board" update "$demo_dir/release.cap"
"$bin/flashctl" --state "$demo_dir/board" dump "$demo_dir/installed.bin"
