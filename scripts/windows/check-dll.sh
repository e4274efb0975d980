#!/usr/bin/env bash
# check-dll.sh DLL EXPECT: compares a DLL with its expectations. EXPECT holds lines
#   export NAME      a name the DLL must export (by name)
#   import DLL       the DLLs it may import; it must import exactly these
#   marker TEXT      TEXT stands in the DOS stub's message from file offset 0x50, the rest of
#                    the standard message untouched
set -euo pipefail
dll=$1
expect=$2
name=$(basename "$dll")
fail() { echo "FAIL $name: $*"; exit 1; }

dump=$(x86_64-w64-mingw32-objdump -p "$dll" 2>/dev/null || i686-w64-mingw32-objdump -p "$dll")

actual_imports=$(printf '%s\n' "$dump" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u)
wanted_imports=$(awk '$1 == "import" { print tolower($2) }' "$expect" | sort -u)
if [ "$actual_imports" != "$wanted_imports" ]; then
  fail "imports [$(echo $actual_imports)], expected [$(echo $wanted_imports)]"
fi

exports=$(printf '%s\n' "$dump" | awk '/\[Ordinal\/Name Pointer\] Table/ { on = 1; next } on && /^\t\[/ { print $NF } on && /^$/ { on = 0 }')
while read -r kind value; do
  [ "$kind" = "export" ] || continue
  printf '%s\n' "$exports" | grep -qx -- "$value" || fail "does not export $value"
done < "$expect"

marker=$(awk '$1 == "marker" { print $2 }' "$expect")
if [ -n "$marker" ]; then
  message='This program cannot be run in DOS mode.'
  expected="${message:0:2}${marker}${message:$((2 + ${#marker}))}"
  actual=$(dd if="$dll" bs=1 skip=$((0x4E)) count=${#message} status=none)
  [ "$actual" = "$expected" ] || fail "DOS stub reads '$actual', expected '$expected'"
fi
exit 0
