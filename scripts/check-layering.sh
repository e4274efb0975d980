#!/usr/bin/env bash
# check-layering.sh [ROOT]: the deliverables' code (ROOT/src, ROOT defaulting to this
# repository) keeps to its layers.
#   - Only src/platform/ names a driver function: everything else reaches the driver through the
#     platform primitives.
#   - Includes point downwards: item groups -> chips -> framework (item, firmware, trace) ->
#     platform. The update library reaches only the platform; the deliverables reach anything.
#   - Nothing in src/ includes the simulator, the tools or the tests.
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$root"

driver_functions='GetPortVal|SetPortVal|SetPortValReg|MapPhysToLin|UnmapPhysicalMemory|AllocatePhysMemory|FreePhysMemory|TARMO_ReadMSR|TARMO_WriteMSR|SEG32_CALLBACK'

groups='cpu fan monitor tuning board'

# The folders of src/ each folder may include besides itself; a folder without a line here is
# refused until it gets one.
declare -A may_include=(
  [platform]=''
  [item]='firmware trace platform'
  [firmware]='item trace platform'
  [trace]='item firmware platform'
  [chips]='item firmware trace platform'
  [update]='platform'
  [deliverables]='*'
)
for group in $groups; do may_include[$group]='chips item firmware trace platform'; done

# The only place where one item group may include another: "GROUP:HEADER" lets GROUP include
# HEADER (a path below src/) of another group, e.g. 'tuning:cpu/voltage_items.h'.
cross_group_headers=(
)

failures=()
fail() { failures+=("$1"); }

is_group() { [[ " $groups " == *" $1 "* ]]; }

sources=$(find src -type f \( -name '*.h' -o -name '*.cpp' \) | sort)
[ -n "$sources" ] || { echo "FAIL no sources under $root/src"; exit 1; }

# Driver functions outside the platform layer, in code and comments alike.
outside_platform=$(grep -v '^src/platform/' <<<"$sources" || true)
if [ -n "$outside_platform" ]; then
  while IFS=: read -r file line name; do
    fail "$file:$line: names the driver function $name; use the platform primitives"
  done < <(grep -noE "\\b($driver_functions)\\b" $outside_platform /dev/null || true)
fi

# Where each file lies.
declare -A folder_of=()
for file in $sources; do
  relative=${file#src/}
  if [[ $relative != */* ]]; then
    fail "$file: lies outside the layer folders of src/"
    continue
  fi
  folder=${relative%%/*}
  if [[ -z ${may_include[$folder]+set} ]]; then
    fail "$file: src/$folder/ has no layering rule in scripts/check-layering.sh"
    continue
  fi
  folder_of[$file]=$folder
done

# Includes.
include_pattern='^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]([^>"]*)[>"]'
while IFS=: read -r file line directive; do
  folder=${folder_of[$file]:-}
  [ -n "$folder" ] || continue
  [[ $directive =~ $include_pattern ]] || continue
  header=${BASH_REMATCH[1]}
  if [[ $header == *..* ]]; then
    fail "$file:$line: includes $header by a relative path"
    continue
  fi
  [[ $header == */* ]] || continue  # a standard header, or one beside the file
  target=${header%%/*}
  case $target in
    sim | tools | tests)
      fail "$file:$line: includes $header of $target/"
      continue
      ;;
  esac
  [[ -n ${may_include[$target]+set} ]] || continue  # not one of ours (<sys/...>, say)
  [[ $target == "$folder" ]] && continue
  allowed=${may_include[$folder]}
  [[ $allowed == '*' || " $allowed " == *" $target "* ]] && continue
  if is_group "$folder" && is_group "$target"; then
    for entry in "${cross_group_headers[@]}"; do
      [[ $entry == "$folder:$header" ]] && continue 2
    done
  fi
  fail "$file:$line: $folder/ may not include $header"
done < <(grep -nE "$include_pattern" $sources /dev/null || true)

if [ ${#failures[@]} -ne 0 ]; then
  echo "FAIL layering of src/:"
  printf '  %s\n' "${failures[@]}"
  exit 1
fi
echo "ok   src/ keeps to its layers and only src/platform/ calls the driver"
