#!/usr/bin/env bash
# Runs every benchmark program of the native build.
set -euo pipefail
dir=${1:-build/native/bench}
shopt -s nullglob
for bench in "$dir"/*_bench; do
  echo "== $(basename "$bench")"
  "$bench"
done
