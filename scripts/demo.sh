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
  # Only the set's own lines: the start-up trace of the whole plug-in comes first.
  "$bin/itemctl" --trace set 03020032 10 --apply 2>&1 | grep -E "^(SetItem |[0-9A-F]{8} )"
  echo "== SMBus: the semaphore held by the firmware for ever: every transaction gives up, the item says so"
  local items_dir
  items_dir=$(mktemp -d)
  echo '{"smbus": {"port1": {"controller": {"semaphoreOwner": "firmware"}}}}' >"$items_dir/held.json"
  "$bin/itemctl" --board "$items_dir/held.json" get 03020032 || true  # status 0: no bus, no reading
  echo "== group 0x09: the overclocking profile, with the board's token and with a wrong one"
  "$bin/itemctl" get 0908F000 --token "$token"
  "$bin/itemctl" get 0908F000 --token 4e4f5045 || true  # status 512: the firmware rejects it
  echo "== firmware variables: SYS Fan mode 2 and profile 3 stored, read back by the next load"
  "$bin/itemctl" --state "$items_dir/state" set 04070070 2 --store
  "$bin/itemctl" --state "$items_dir/state" get 04070070
  "$bin/itemctl" --state "$items_dir/state" set 0908F000 3 --store --token "$token" --payload 3
  "$bin/itemctl" --state "$items_dir/state" get 0908F000 --token "$token"
  echo "== a host's own buffer: 16 bytes for CPU Voltage Downgrade, a token length of 259"
  "$bin/itemctl" get 0B060025 --buffer-size 16 || true  # status 4: it needs 20 bytes
  "$bin/itemctl" get 0908F000 --token "$token" --token-length 259 || true  # status 512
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
# Kept under build/demo/ for a look afterwards; the board starts as the built-in one each time.
demo_dir=${2:-build/demo}
# cmp reports differences by its exit status and head stops reading early: neither is a failure.
set +o pipefail
mkdir -p "$demo_dir"
rm -rf "$demo_dir/board"
flashctl() { "$bin/flashctl" "$@"; }

# "10.64 (TALON-Z770Q-B-NETX, ZORV)" from the identity block of a dumped image: the last
# "$BOOTEFI$", version bytes at +12 and +13, model at +14, brand at +74.
installed_version() {
  local at
  at=$(grep -abo -F '$BOOTEFI$' "$1" | tail -n 1 | cut -d: -f1)
  if [ -z "$at" ]; then
    echo "none (no identity block)"
    return
  fi
  local major minor
  read -r major minor < <(od -An -tu1 -j $((at + 12)) -N 2 "$1")
  printf '%d.%02d (%s, %s)\n' "$major" "$minor" \
    "$(dd if="$1" bs=1 skip=$((at + 14)) count=60 status=none | tr -d '\0')" \
    "$(dd if="$1" bs=1 skip=$((at + 74)) count=32 status=none | tr -d '\0')"
}

flashctl --state "$demo_dir/board" dump "$demo_dir/before.bin" >/dev/null
echo "installed before: $(installed_version "$demo_dir/before.bin")"
flashctl make-image --from "$demo_dir/before.bin" "$demo_dir/release.bin"
flashctl make-capsule "$demo_dir/release.bin" "$demo_dir/release.cap"
flashctl --state "$demo_dir/board" update "$demo_dir/release.cap"
echo "== flashctl: the same capsule again writes only what the sequence always writes"
flashctl --state "$demo_dir/board" update "$demo_dir/release.cap"
flashctl --state "$demo_dir/board" dump "$demo_dir/installed.bin" >/dev/null
echo "installed after:  $(installed_version "$demo_dir/installed.bin")"

echo "== flashctl: the dump compared with the expected image"
# Offsets (1-based, as cmp -l gives them) of the bytes where two images differ in a region.
differing() { cmp -l -i "$(($2))" -n "$(($3))" "$1" "$demo_dir/installed.bin" | awk '{print $1}'; }
first_difference() {
  local at
  at=$(differing "$1" "$3" "$4" | head -n 1)
  printf 'first difference at 0x%07X (%s): the dump holds 0x%s, %s 0x%s\n' \
    $(($3 + at - 1)) "$2" "$(xxd -p -s $(($3 + at - 1)) -l 1 "$demo_dir/installed.bin")" \
    "$(basename "$1")" "$(xxd -p -s $(($3 + at - 1)) -l 1 "$1")"
}
# The board's flash layout, and what a full update (options 0) leaves in each region.
#   release:   written from the capsule's image
#   installed: never written by an update
#   carried:   the release's, but for the board's own bytes, carried from the installed image
#   records:   as installed, but for the 16 KiB SICF block whose records the update merges
#   store:     the release's variable store, and behind it what the firmware wrote since
layout="AmdSpiArmorArea 0x0000000 0x10000 installed
ZorvRomReserved 0x0010000 0x10000 release
FchFirmwareHeader 0x0020000 0x1000 release
PspNvram 0x0021000 0x60000 installed
PspData 0x0081000 0xF7F000 release
FV_MAIN 0x1000000 0xB50000 release
FV_BIOS_RECOVERY_PATH 0x1B50000 0x10000 installed
FV_EVENT_LOG 0x1B60000 0x10000 installed
FV_BACKUP 0x1B70000 0x10000 records
FV_US_MAIN 0x1B80000 0x40000 carried
NVRAM_BACKUP 0x1BC0000 0x20000 release
NVRAM 0x1BE0000 0x20000 store
SECOND_FV_BB_AMD_FEATURE_FV 0x1C00000 0x200000 release
FV_BB_AMD_FEATURE_FV 0x1E00000 0x200000 release"
kept=()
fault=""
while read -r name offset size rule; do
  [ -n "$fault" ] && break
  case $rule in
    release | installed)
      ref="$demo_dir/release.bin"
      [ "$rule" = installed ] && ref="$demo_dir/before.bin"
      if ! cmp -s -i "$((offset))" -n "$((size))" "$ref" "$demo_dir/installed.bin"; then
        fault=$(first_difference "$ref" "$name" "$offset" "$size")
      elif [ "$rule" = installed ] && ! cmp -s -i "$((offset))" -n "$((size))" \
        "$demo_dir/release.bin" "$demo_dir/installed.bin"; then
        kept+=("$name as installed")
      fi
      ;;
    carried)
      # Every byte that is not the release's must be the installed one.
      both=$(comm -12 <(differing "$demo_dir/release.bin" "$offset" "$size" | sort) \
        <(differing "$demo_dir/before.bin" "$offset" "$size" | sort) | sort -n | head -n 1)
      if [ -n "$both" ]; then
        fault=$(printf 'first difference at 0x%07X (%s): neither the release nor the installed byte' \
          $((offset + both - 1)) "$name")
      elif [ -n "$(differing "$demo_dir/release.bin" "$offset" "$size" | head -n 1)" ]; then
        kept+=("$name with the board's data carried")
      fi
      ;;
    store)
      # The firmware appends to its store: only bytes the release left erased may differ.
      # (cmp -l gives the bytes in octal; 377 is an erased byte.)
      at=$(cmp -l -i "$((offset))" -n "$((size))" "$demo_dir/release.bin" "$demo_dir/installed.bin" |
        awk '$2 != 377 {print $1; exit}')
      if [ -n "$at" ]; then
        fault=$(printf 'first difference at 0x%07X (%s): a byte of the release'"'"'s variable store changed' \
          $((offset + at - 1)) "$name")
      elif ! cmp -s -i "$((offset))" -n "$((size))" "$demo_dir/release.bin" "$demo_dir/installed.bin"; then
        kept+=("$name with the variables the firmware wrote since")
      fi
      ;;
    records)
      span=$(differing "$demo_dir/before.bin" "$offset" "$size" | sed -n '1p;$p' | tr '\n' ' ')
      read -r low high <<<"$span"
      if [ -n "${low:-}" ] && [ $((high - low)) -ge $((0x4000)) ]; then
        fault=$(first_difference "$demo_dir/before.bin" "$name" "$offset" "$size")
      elif [ -n "${low:-}" ]; then
        kept+=("$name with the board's records merged")
      fi
      ;;
  esac
done <<<"$layout"
if [ -n "$fault" ]; then
  echo "NOT as expected: $fault"
  exit 1
fi
echo "same as the release$([ ${#kept[@]} -gt 0 ] && printf ', but for what an update keeps of the board: %s' "$(IFS=';'; echo "${kept[*]}" | sed 's/;/, /g')")"
echo "files kept in $demo_dir/"
