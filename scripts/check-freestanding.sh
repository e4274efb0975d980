#!/usr/bin/env bash
# check-freestanding.sh LIB...: a deliverable built for Linux may reach only the driver, the host
# library, the simulator's OS backend and the four memory routines the compiler emits. Anything
# else (malloc, operator new, libstdc++, exceptions) means it would need a run-time on Windows.
set -euo pipefail
allowed='^(GetPortVal|SetPortVal|SetPortValReg|MapPhysToLin|UnmapPhysicalMemory|AllocatePhysMemory|FreePhysMemory|TARMO_ReadMSR|TARMO_WriteMSR|SEG32_CALLBACK|Register|sim_os_[A-Za-z]+|memcpy|memmove|memset|memcmp)$'
status=0
for lib in "$@"; do
  undefined=$(nm -D --undefined-only "$lib" | awk '{ print $NF }' | sed 's/@.*//' | grep -v '^$' |
              grep -vE '^(__gmon_start__|_ITM_deregisterTMCloneTable|_ITM_registerTMCloneTable|__cxa_finalize)$' || true)
  bad=$(printf '%s\n' "$undefined" | grep -vE "$allowed" | grep -v '^$' || true)
  if [ -n "$bad" ]; then
    echo "FAIL $(basename "$lib") needs: $(echo $bad)"
    status=1
  else
    echo "ok   $(basename "$lib")"
  fi
done
exit $status
