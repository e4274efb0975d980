#!/usr/bin/env bash
# The replay runner fails on a corpus input that crashes the target, and passes on a clean one.
set -euo pipefail
runner=$1 target=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/corpus/clean" "$work/corpus/crash"
printf '{}' >"$work/corpus/clean/empty"
# The targets' planted fault: with FUZZ_PLANTED_FINDING set, the input "crash" aborts them.
printf 'crash' >"$work/corpus/crash/planted"
export FUZZ_PLANTED_FINDING=1

bash "$runner" replay "$target" "$work/corpus/clean" 1 >/dev/null 2>&1 || {
  echo "replay failed on a clean corpus" >&2; exit 1; }
if bash "$runner" replay "$target" "$work/corpus/crash" 1 >/dev/null 2>&1; then
  echo "replay passed over a crashing input" >&2; exit 1
fi
# Listed as a known finding, the same input is left out and the replay passes.
echo "crash/planted" >"$work/known_findings"
bash "$runner" replay "$target" "$work/corpus/crash" 1 >/dev/null 2>&1 || {
  echo "replay did not leave out a known finding" >&2; exit 1; }
echo "replay runner ok"
