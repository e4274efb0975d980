#!/usr/bin/env bash
# Checks the Windows DLLs: what they export and import (no C or C++ run-time DLL), and the
# update libraries' file markers. Each DLL has its expectations in scripts/windows/<name>.expect.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
status=0
checked=0
for dir in "$@"; do
  for dll in "$dir"/bin/*.dll; do
    [ -e "$dll" ] || continue
    name=$(basename "$dll" .dll)
    expect="$here/windows/$name.expect"
    if [ ! -f "$expect" ]; then
      echo "FAIL $name.dll: no expectations in $expect"; status=1; continue
    fi
    if "$here/windows/check-dll.sh" "$dll" "$expect"; then
      echo "ok   $name.dll"
    else
      status=1
    fi
    checked=$((checked + 1))
  done
done
echo "windows: $checked DLLs checked"
[ "$checked" -gt 0 ] || { echo "FAIL no DLL was built"; exit 1; }
exit $status
