#!/usr/bin/env bash
# chain_counts_test.sh CXX: the plug-in's chain table (src/deliverables/group_chains.h) compiled
# from copies of this tree with one chain changed in each. A chain that is neither empty nor
# complete, or holds a link of another group, must fail the build with its reason; an intact
# table, or a chain that gets all its links, must compile.
set -euo pipefail
cxx=${1:?usage: chain_counts_test.sh CXX}
repo=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

group00=src/item/group00.h
chains=src/deliverables/group_chains.h
# Planted into group 0x09's chain in place of the group's own links.
three_links='inline constexpr Link kPlanted[] = {Registrar<ConstantItem, 1u>(group00::Hidden(0x0908F000, "A")), Registrar<ConstantItem, 2u>(group00::Hidden(0x0906F001, "B")), Registrar<ConstantItem, 3u>(group00::Hidden(0x0906F002, "C"))};'
two_links='inline constexpr Link kPlanted[] = {Registrar<ConstantItem, 1u>(group00::Hidden(0x0908F000, "A")), Registrar<ConstantItem, 2u>(group00::Hidden(0x0906F001, "B"))};'

# expect | file | sed script | what the compiler says (failures only)
cases=(
  'pass|-|-|'
  'fail|'"$group00"'|/"Item flag"/d|group 0x00 has 6 links'
  'fail|'"$group00"'|/"Item capability"/p|group 0x00 has 6 links'
  'fail|'"$group00"'|s/0x00060009/0x03060009/|a chain holds a link of another group'
  'fail|'"$chains"'|0,/{kNoGroup, {}}/s//{kNoGroup, kGroup00Links}/|the fourth chain stays empty'
  'pass|'"$chains"'|/^inline constexpr GroupChain/i '"$three_links"'\ns/{0x09, kGroup09Links}/{0x09, kPlanted}/|'
  'fail|'"$chains"'|/^inline constexpr GroupChain/i '"$two_links"'\ns/{0x09, kGroup09Links}/{0x09, kPlanted}/|group 0x09 has 3 links'
  'fail|src/tuning/group0b.h|s/Auxiliary<AutoDetectVariableItem, 2u, 1u>(0x0B00FF36)/Registrar<ConstantItem, 0u>(group0b::Descriptor(0x0B00FF36, nullptr, 0))/|the plug-in registers 86 items'
)

passed=0
failed=0
for entry in "${cases[@]}"; do
  IFS='|' read -r expect file script fragment <<<"$entry"
  rm -rf "$work/tree"
  mkdir -p "$work/tree"
  cp -r "$repo/src" "$work/tree/src"
  if [ "$file" != - ]; then
    before=$(cat "$work/tree/$file")
    printf '%b\n' "$script" >"$work/edit.sed"
    sed -i -f "$work/edit.sed" "$work/tree/$file"
    if [ "$before" = "$(cat "$work/tree/$file")" ]; then
      failed=$((failed + 1))
      echo "FAIL $expect: $file: $script changed nothing"
      continue
    fi
  fi
  status=0
  out=$(echo '#include "deliverables/group_chains.h"' |
        "$cxx" -std=c++20 -fsyntax-only -ffreestanding -fno-exceptions -fno-rtti \
               -I "$work/tree/src" -x c++ - 2>&1) || status=$?
  ok=1
  if [ "$expect" = pass ]; then
    [ $status -eq 0 ] || ok=0
  else
    [ $status -ne 0 ] && [[ $out == *"$fragment"* ]] || ok=0
  fi
  if [ $ok -eq 1 ]; then
    passed=$((passed + 1))
    echo "ok   $expect: $file: $script"
  else
    failed=$((failed + 1))
    echo "FAIL $expect: $file: $script (exit $status)"
    printf '%s\n' "$out" | head -20 | sed 's/^/     /'
  fi
done

echo "$passed passed, $failed failed"
[ $failed -eq 0 ]
