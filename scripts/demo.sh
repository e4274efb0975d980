#!/usr/bin/env bash
# The main job on the built-in simulated board: the plug-in's items, then a firmware update.
set -euo pipefail
bin=${1:-build/bin}
# The plug-in on the built-in board: a summary per group, then a few items at work.
show_items() {
  local token
  token=$(printf 'TALON Z770Q-B NETX API TOKEN' | od -An -tx1 | tr -d ' \n')
  echo "== itemctl summary: the plug-in's 86 items, group by group (built-in board)"
  "$bin/itemctl" summary --token "$token"
  echo "== group 0x03: reference clock and multiplier"
  "$bin/itemctl" describe 03060013
  "$bin/itemctl" set 03010011 65 --apply
  "$bin/itemctl" set 03060013 156 --apply
  "$bin/itemctl" get 030600F0 || true  # Core Select answers status 0 by design
  echo "== SMBus: CPU core voltage (step index: 800 mV + 5 mV each), PCPU Value, Memory VDD"
  "$bin/itemctl" get 03020012
  "$bin/itemctl" get 0E0B0013
  "$bin/itemctl" get 030E0016
  echo "== SMBus: CPU VDDIO / MC Voltage set to 10 (1200 mV), the byte it writes in the trace"
  "$bin/itemctl" --trace set 03020032 10 --apply 2>&1 | grep -v "item [0-9A-F]*.$"
  echo "== SMBus: the semaphore held by the firmware for ever: every transaction gives up, items still answer"
  local items_dir
  items_dir=$(mktemp -d)
  echo '{"smbus": {"port1": {"controller": {"semaphoreOwner": "firmware"}}}}' >"$items_dir/held.json"
  "$bin/itemctl" --board "$items_dir/held.json" get 03020032
  echo "== group 0x09: the overclocking profile, with the board's token and with a wrong one"
  "$bin/itemctl" get 0908F000 --token "$token"
  "$bin/itemctl" get 0908F000 --token 4e4f5045 || true  # status 512: the firmware rejects it
  echo "== group 0x0B: Level Switch, System Performance, and PPT Ctrl on a 105 W processor"
  printf 'set 0B060010 7\nget 0B060010\nset 0B060001 1\nset 0B060001 0\nget 03020012\n' |
    "$bin/itemctl" run -
  echo '{"smu": {"tdpWatts": 105}}' >"$items_dir/105w.json"
  printf 'set 0B060060 1 --store\nget 0B060061\nget 0B060063\n' |
    "$bin/itemctl" --board "$items_dir/105w.json" run -
  rm -rf "$items_dir"
  echo "== itemctl sensors (built-in board)"
  "$bin/itemctl" sensors
  echo "== itemctl: the CPU fan follows a software temperature of 75 °C (\"SIO Fan Source\")"
  "$bin/itemctl" watch 06030012 06040013 --set 04060022 --payload 0,75 --count 4 --interval 2000
}
show_items

echo "== flashctl: a 10.65 release, validated and flashed onto the built-in board"
demo_dir=$(mktemp -d)
trap 'rm -rf "$demo_dir"' EXIT
"$bin/flashctl" make-image "$demo_dir/release.bin"
"$bin/flashctl" make-capsule "$demo_dir/release.bin" "$demo_dir/release.cap"
"$bin/flashctl" --state "$demo_dir/board" update "$demo_dir/release.cap"
echo "== flashctl: the same capsule again writes only what the sequence always writes"
"$bin/flashctl" --state "$demo_dir/board" update "$demo_dir/release.cap"
"$bin/flashctl" --state "$demo_dir/board" dump "$demo_dir/installed.bin"
