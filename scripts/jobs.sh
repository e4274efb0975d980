#!/usr/bin/env bash
# How many compilers a build runs at once: one per core, as far as the memory available now holds
# them at 2 GiB each (the heaviest translation units take about 0.9 GiB with their debug
# information, and another build may be growing beside this one).
cores=$(nproc 2>/dev/null || echo 1)
available_kb=$(awk '/^MemAvailable:/ {print $2}' /proc/meminfo 2>/dev/null)
by_memory=$(( ${available_kb:-0} / (2 * 1024 * 1024) ))
jobs=$(( cores < by_memory ? cores : by_memory ))
[ "$jobs" -ge 1 ] || jobs=1
echo "$jobs"
