#!/usr/bin/env bash
# Runs the Windows hosts under Wine with the Windows DLLs and compares every scenario with the
# Linux run of the same scenario on the same board: standard output, standard error and exit
# code byte for byte (update's wall-clock "time" line aside), and the files the runs leave.
#   check-wine.sh BUILD    (BUILD/native, i686, win32, win64, win32-hosts, win64-hosts built)
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
. "$here/wine/env.sh"

work=$build/wine/cases
rm -rf "$work"
mkdir -p "$work"
wine_prefix_setup "$build"
trap wine_prefix_stop EXIT

passed=0
failed=0
ok() { echo "ok   $1"; passed=$((passed + 1)); }
bad() { echo "FAIL $1${2:+: $2}"; failed=$((failed + 1)); }

# One folder per side. The Windows folders hold the hosts, the stand-ins and the deliverables as
# they sit on Windows; every file a scenario names is copied into each, under the same name.
linux64=$work/linux64 linux32=$work/linux32 win32=$work/win32 win64=$work/win64
mkdir -p "$linux64" "$linux32"
wine_run_folder "$win32" "$build/win32-hosts/bin" "$build/win32/bin"
wine_run_folder "$win64" "$build/win64-hosts/bin" "$build/win64/bin"
wine_run_folder "$work/win32-fault" "$build/win32-hosts/bin" "$build/win32/bin"
cp "$build/win32-hosts/bin/fault/TARMO.dll" "$work/win32-fault/"

# The plug-in executes CPUID itself and pins threads through kernel32, so under Wine it sees this
# machine's processors: the board of both runs answers CPUID as this machine does. Wine counts
# every online processor; a run pinned to fewer (an inherited affinity) would refuse some of the
# pins the simulated board takes, so the runs may use them all.
taskset -p -c "$(cat /sys/devices/system/cpu/online)" $$ >/dev/null 2>&1 || true
"$build/native/tests/host_cpu_board" >"$work/machine.json" || { bad "machine board"; exit 1; }
python3 - "$work/machine.json" "$work/failing.json" <<'PY'
import json, sys
board = json.load(open(sys.argv[1]))
board["acpi"] = {"service": {"mode": "failing"}}
json.dump(board, open(sys.argv[2], "w"), indent=1)
PY
"$build/native/bin/flashctl" make-image "$work/new.bin" >/dev/null &&
  "$build/native/bin/flashctl" make-capsule "$work/new.bin" "$work/new.cap" >/dev/null ||
  { bad "capsule"; exit 1; }
# A capsule whose image changed after signing.
cp "$work/new.cap" "$work/forged.cap"
printf '\x5A' | dd of="$work/forged.cap" bs=1 seek=$((0x1000 + 0x100000)) conv=notrunc status=none
for dir in "$linux64" "$linux32" "$win32" "$win64" "$work/win32-fault"; do
  cp "$work/machine.json" "$work/failing.json" "$work/new.bin" "$work/new.cap" "$work/forged.cap" \
    "$dir"/
done

# side DIR OUT PROGRAM ARGS...: runs in DIR, leaves OUT.stdout, OUT.stderr, OUT.code there.
side() {
  local dir=$1 out=$2
  shift 2
  (cd "$dir" && timeout 300 "$@" >"$out.stdout" 2>"$out.stderr" </dev/null; echo $? >"$out.code")
}
on_linux64() { local out=$1; shift; side "$linux64" "$out" "$build/native/bin/$@"; }
on_linux32() { local out=$1; shift; side "$linux32" "$out" "$build/i686/bin/$@"; }
on_win32() { local out=$1; shift; local exe=$1; shift; side "$win32" "$out" wine "$exe.exe" "$@"; }
on_win64() { local out=$1; shift; local exe=$1; shift; side "$win64" "$out" wine "$exe.exe" "$@"; }

# same NAME LINUX_DIR WINDOWS_DIR: the two runs of NAME answered alike.
same() {
  local name=$1 a=$2/$1 b=$3/$1 part
  for part in code stdout stderr; do
    if ! cmp -s <(grep -v '^time     ' "$a.$part") <(grep -v '^time     ' "$b.$part"); then
      bad "$name" "$part differs"
      diff -u "$a.$part" "$b.$part" | head -20
      return 1
    fi
  done
  ok "$name"
}
same_file() {
  if cmp -s "$2/$1" "$3/$1"; then ok "$1 alike"; else bad "$1 alike" "the files differ"; fi
}

# --- the plug-in ---------------------------------------------------------------------------
on_linux64 list itemctl --board machine.json list --json
on_win32 list itemctl --board machine.json list --json
same list "$linux64" "$win32"
items=$(python3 -c 'import json,sys; print(len(json.load(open(sys.argv[1]))))' \
  "$win32/list.stdout" 2>/dev/null || echo 0)
[ "$items" -gt 0 ] && ok "list: $items items registered" || bad "list" "no item"

on_linux64 trace itemctl --board machine.json --trace list
on_win32 trace itemctl --board machine.json --trace list
same trace "$linux64" "$win32"
# OutputDebugStringA carried the plug-in's own line ends: every line ends in CR LF.
if [ -s "$win32/trace.stderr" ] && ! grep -qv $'\r$' "$win32/trace.stderr" &&
  head -1 "$win32/trace.stderr" | grep -q $'^to initialize item 000600A0\r$'; then
  ok "trace: CR LF line ends, the first from 000600A0"
else
  bad "trace" "no start-up trace, or a line without CR LF"
fi

# Sets across the groups, Core Select among them, then a get of every registered item.
{
  cat "$here/wine/item-run.txt"
  python3 -c 'import json,sys; [print("get", i["id"][2:]) for i in json.load(open(sys.argv[1]))]' \
    "$linux64/list.stdout"
} >"$work/run.txt"
cp "$work/run.txt" "$linux64/" && cp "$work/run.txt" "$win32/"
on_linux64 run itemctl --board machine.json run run.txt
on_win32 run itemctl --board machine.json run run.txt
same run "$linux64" "$win32"

# Wine's own firmware-table service answers nothing for ACPI tables; a board whose service
# fails the same way on Linux must give the same items, and they must not be those of the
# board's tables (else the service answered from the board after all).
on_linux64 failing itemctl --board failing.json list --json
on_win32 failing itemctl --board failing.json list --json
same failing "$linux64" "$win32"
if cmp -s "$win32/failing.stdout" "$win32/list.stdout"; then
  bad "failing" "the items do not depend on the firmware tables"
else
  ok "failing: without the board's tables the items differ"
fi

# itemctl serve: the first poll's readings over HTTP. The poll follows the load at once, so both
# sides read the board at the same modeled time. Left out: the wall-clock figures, and the count
# of driver calls, the simulator's bookkeeping rather than a reading (the Windows build's first
# poll makes one call fewer).
serve_metrics() {
  local dir=$1 out=$2
  shift 2
  (
    cd "$dir" || exit 1
    "$@" --board machine.json serve --listen 127.0.0.1:0 --interval 3600000 \
      >"$out.serve" 2>"$out.stderr" </dev/null &
    pid=$!
    port=
    for _ in $(seq 600); do
      port=$(grep -o 'http://127.0.0.1:[0-9]*/' "$out.serve" 2>/dev/null | grep -o '[0-9]*/$' | tr -d /)
      [ -n "$port" ] && break
      sleep 0.1
    done
    code=1
    for _ in $(seq 100); do
      if curl -sf "http://127.0.0.1:$port/metrics" >"$out.metrics" 2>/dev/null &&
        grep -q '^itemctl_polls_total 1$' "$out.metrics"; then
        code=0
        break
      fi
      sleep 0.1
    done
    grep -v -e '^itemctl_poll_duration_seconds ' -e '^itemctl_board_time_seconds ' \
      -e '^itemctl_poll_driver_calls ' \
      "$out.metrics" >"$out.stdout" 2>/dev/null
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    : >"$out.stderr"
    echo "$code" >"$out.code"
  )
}
serve_metrics "$linux64" serve "$build/native/bin/itemctl"
serve_metrics "$win32" serve wine itemctl.exe
same serve "$linux64" "$win32"
if grep -q '^quellan_temperature_celsius{' "$win32/serve.stdout"; then
  ok "serve: the Windows build answers /metrics with the board's readings"
else
  bad "serve" "no temperature in the Windows build's /metrics"
fi

# --- the update libraries ------------------------------------------------------------------
flash_scenarios() {
  local bits=$1 linux=$2 windows=$3 lin=on_linux$1 win=on_win$1
  local s=st$bits
  $lin info$bits flashctl info
  $win info$bits flashctl info
  same "info$bits" "$linux" "$windows"
  $lin check$bits flashctl --state $s check new.cap --verify
  $win check$bits flashctl --state $s check new.cap --verify
  same "check$bits" "$linux" "$windows"
  $lin forged$bits flashctl --state forged$bits update forged.cap
  $win forged$bits flashctl --state forged$bits update forged.cap
  same "forged$bits" "$linux" "$windows"
  $lin update$bits flashctl --state $s update new.cap
  $win update$bits flashctl --state $s update new.cap
  same "update$bits" "$linux" "$windows"
  $lin dump$bits flashctl --state $s dump installed$bits.bin
  $win dump$bits flashctl --state $s dump installed$bits.bin
  same "dump$bits" "$linux" "$windows"
  same_file "installed$bits.bin" "$linux" "$windows"
  same_file "$s/flash.bin" "$linux" "$windows"
  # libsodium on both sides, byte for byte: the signature each host makes of the same image, the
  # firmware's digest of what it holds, and the checked-capsule record under each folder's key.
  $lin sign$bits flashctl make-capsule new.bin signed$bits.cap
  $win sign$bits flashctl make-capsule new.bin signed$bits.cap
  same "sign$bits" "$linux" "$windows"
  same_file "signed$bits.cap" "$linux" "$windows"
  same_file "$s/secure_flash.json" "$linux" "$windows"
  $lin nocheck$bits flashctl --state $s update new.cap --no-check
  $win nocheck$bits flashctl --state $s update new.cap --no-check
  same "nocheck$bits" "$linux" "$windows"
  if grep -q '^status   0x00000000' "$windows/update$bits.stdout" &&
    ! grep -q '^status   0x00000000' "$windows/forged$bits.stdout"; then
    ok "update$bits: the signed capsule installed, the forged one refused"
  else
    bad "update$bits" "the signed capsule was not installed or the forged one was"
  fi
}
flash_scenarios 64 "$linux64" "$win64"
flash_scenarios 32 "$linux32" "$win32"

# --- a driver built with another calling convention for MapPhysToLin -------------------------
# The library maps memory on its first flash access: the check and the dump reach it.
on_linux32 dump32-fault flashctl dump fault.bin
side "$work/win32-fault" dump32-fault wine flashctl.exe dump fault.bin
on_linux32 check32-fault flashctl check new.cap
side "$work/win32-fault" check32-fault wine flashctl.exe check new.cap
for name in check32-fault dump32-fault; do
  if cmp -s "$linux32/$name.stdout" "$work/win32-fault/$name.stdout" &&
    cmp -s "$linux32/$name.code" "$work/win32-fault/$name.code"; then
    bad "fault $name" "the faulty driver went unnoticed"
  else
    ok "fault $name: the faulty driver shows (exit $(cat "$work/win32-fault/$name.code"))"
  fi
done

echo "wine: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
