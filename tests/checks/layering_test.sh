#!/usr/bin/env bash
# scripts/check-layering.sh on copies of this tree with one thing planted in each: every
# violation is refused with a message that names the planted file, and what the layers allow
# passes.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fresh_tree() {
  rm -rf "$work/tree"
  mkdir -p "$work/tree/scripts"
  cp -r "$repo/src" "$work/tree/src"
  cp "$repo/scripts/check-layering.sh" "$work/tree/scripts/"
}

# expect | planted file | its content | what the refusal says (failures only)
cases=(
  'pass|-|-|'
  'fail|src/update/planted.cpp|void f() { SetPortVal(0x80, 1, 1); }|names the driver function SetPortVal'
  'fail|src/firmware/planted.cpp|void* p = MapPhysToLin(0, 0, 0);|names the driver function MapPhysToLin'
  'fail|src/item/planted.h|inline void f() { FreePhysMemory(0); }|names the driver function FreePhysMemory'
  'fail|src/chips/planted.h|// reads TARMO_ReadMSR itself|names the driver function TARMO_ReadMSR'
  'fail|src/cpu/planted.cpp|void f() { SEG32_CALLBACK(0, {}); }|names the driver function SEG32_CALLBACK'
  'fail|src/deliverables/planted.cpp|void f() { GetPortVal(0, 0, 1); }|names the driver function GetPortVal'
  'pass|src/platform/planted.cpp|void f() { SetPortValReg(0xB2, 0, 1, {}); }|'
  'pass|src/update/planted.cpp|void MySetPortVal(); void SetPortValue();|'
  'fail|src/item/planted.h|#include "cpu/clock_items.h"|item/ may not include cpu/clock_items.h'
  'fail|src/item/planted.h|#include "chips/smbus.h"|item/ may not include chips/smbus.h'
  'fail|src/item/planted.h|#include "update/board.h"|item/ may not include update/board.h'
  'fail|src/firmware/planted.h|#include "monitor/sensor_items.h"|firmware/ may not include monitor/sensor_items.h'
  'fail|src/trace/planted.h|#include <chips/super_io.h>|trace/ may not include chips/super_io.h'
  'fail|src/chips/planted.h|#include "fan/fan_tables.h"|chips/ may not include fan/fan_tables.h'
  'pass|src/chips/planted.h|#include "firmware/firmware_channel.h"\n#include "trace/trace.h"\n#include "platform/primitives.h"\n#include "item/services.h"|'
  'pass|src/board/planted.h|#include "chips/super_io.h"\n#include "firmware/stored_items.h"\n#include "platform/ports.h"|'
  'fail|src/tuning/planted.h|#include "cpu/voltage_items.h"|tuning/ may not include cpu/voltage_items.h'
  'fail|src/update/planted.h|#include "item/item.h"|update/ may not include item/item.h'
  'fail|src/update/planted.h|#include "firmware/variables.h"|update/ may not include firmware/variables.h'
  'fail|src/platform/planted.h|#include "item/item.h"|platform/ may not include item/item.h'
  'fail|src/platform/planted.h|#include "update/board.h"|platform/ may not include update/board.h'
  'fail|src/item/planted.h|#include "sim/core/board.h"|includes sim/core/board.h of sim/'
  'fail|src/update/planted.h|#include <tools/itemctl/item_host.h>|of tools/'
  'fail|src/item/planted.h|#include "../sim/core/board.h"|by a relative path'
  'fail|src/gadgets/planted.h|#include <cstdint>|src/gadgets/ has no layering rule'
  'fail|src/planted.h|#include <cstdint>|lies outside the layer folders'
  'pass|src/deliverables/planted.cpp|#include "cpu/clock_items.h"\n#include "update/board.h"\n#include "item/chain.h"|'
  'pass|src/item/planted.h|#include <cstdint>\n#include <sys/types.h>\n#include "chain.h"|'
)

passed=0
failed=0
check() {
  local name=$1 expect=$2 fragment=$3 planted=$4
  local out status=0
  out=$("$work/tree/scripts/check-layering.sh" "$work/tree" 2>&1) || status=$?
  local ok=1
  if [ "$expect" = pass ]; then
    [ $status -eq 0 ] || ok=0
  else
    [ $status -ne 0 ] && [[ $out == *"$planted"*"$fragment"* ]] || ok=0
  fi
  if [ $ok -eq 1 ]; then
    passed=$((passed + 1))
    echo "ok   $name"
  else
    failed=$((failed + 1))
    echo "FAIL $name (exit $status)"
    printf '%s\n' "$out" | sed 's/^/     /'
  fi
}

for entry in "${cases[@]}"; do
  IFS='|' read -r expect file content fragment <<<"$entry"
  fresh_tree
  if [ "$file" != - ]; then
    mkdir -p "$(dirname "$work/tree/$file")"
    printf '%b\n' "$content" >"$work/tree/$file"
  fi
  check "$expect: $file: $content" "$expect" "$fragment" "$file"
done

# The single place for a header one group may take from another.
fresh_tree
mkdir -p "$work/tree/src/tuning"
echo '#include "cpu/voltage_items.h"' >"$work/tree/src/tuning/planted.h"
sed -i "s|^cross_group_headers=(|&\n  'tuning:cpu/voltage_items.h'|" "$work/tree/scripts/check-layering.sh"
check "pass: an allowed cross-group header" pass "" ""
echo '#include "cpu/clock_items.h"' >>"$work/tree/src/tuning/planted.h"
check "fail: the allowance names one header only" fail \
  "tuning/ may not include cpu/clock_items.h" "src/tuning/planted.h"

echo "$passed passed, $failed failed"
[ $failed -eq 0 ]
