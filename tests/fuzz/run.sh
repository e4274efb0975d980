#!/usr/bin/env bash
# Runs one fuzz target over its corpus.
#   run.sh replay TARGET CORPUS RUNS    every corpus input, then RUNS inputs from a fixed seed
#   run.sh fuzz TARGET CORPUS SECONDS OUT
#                                       fuzz for SECONDS; new inputs go to OUT/new, crashing
#                                       ones to OUT/findings
# Inputs named in CORPUS/../../known_findings (one "name/file" a line, # comments) are left out:
# they reproduce faults not fixed yet. Any crash, sanitizer report, leak or timeout fails.
set -euo pipefail
mode=$1 target=$2 corpus=$3 amount=$4 out=${5:-}
name=$(basename "$corpus")
known="$(dirname "$(dirname "$corpus")")/known_findings"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/seeds" "$work/new" "$work/artifacts"
[ -d "$corpus" ] || { echo "no corpus at $corpus" >&2; exit 2; }
for input in "$corpus"/*; do
  [ -f "$input" ] || continue
  if [ -f "$known" ] && grep -qx "$name/$(basename "$input")" "$known"; then continue; fi
  cp "$input" "$work/seeds/"
done

common=(-timeout=25 -rss_limit_mb=4096 -print_final_stats=1)
case "$mode" in
  replay)
    # New inputs go to a scratch directory: the replay never changes the corpus.
    "$target" "${common[@]}" -artifact_prefix="$work/artifacts/" -seed=1 -runs="$amount" \
      "$work/new" "$work/seeds" ;;
  fuzz)
    [ -n "$out" ] || { echo "fuzz needs an output directory" >&2; exit 2; }
    mkdir -p "$out/new" "$out/findings"
    status=0
    "$target" "${common[@]}" -artifact_prefix="$out/findings/" -max_total_time="$amount" \
      "$out/new" "$work/seeds" || status=$?
    if [ "$status" -ne 0 ]; then echo "$name: finding in $out/findings" >&2; fi
    exit $status ;;
  *) echo "usage: run.sh replay TARGET CORPUS RUNS | fuzz TARGET CORPUS SECONDS OUT" >&2; exit 2 ;;
esac
