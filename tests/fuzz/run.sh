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
    # Findings of earlier runs stay for the user, but this run counts only its own.
    touch "$work/started"
    status=0
    # Leaks are looked for when the run ends and in every replayed input, not after each input:
    # a board that keeps what it made lazily would have each new path scanned for leaks, the
    # scan of a 32 MiB flash costing more than the input itself.
    "$target" "${common[@]}" -detect_leaks=0 -artifact_prefix="$out/findings/" \
      -max_total_time="$amount" "$out/new" "$work/seeds" 2>&1 | tee "$out/log" || status=$?
    # The figures of the run, from libFuzzer's last status line and final statistics.
    last=$(grep -E '^#[0-9]+' "$out/log" | tail -1 || true)
    field() { sed -nE "s/.* $1: ([^ ]+).*/\1/p" <<<"$last"; }
    rate=$(sed -nE 's/^stat::average_exec_per_sec: *([0-9]+)/\1/p' "$out/log" | tail -1)
    crashes=$(find "$out/findings" -type f -newer "$work/started" | wc -l)
    printf 'summary %s: %s exec/s, %s edges, %s features, corpus %s, %s crashes\n' "$name" \
      "${rate:-?}" "$(field cov)" "$(field ft)" "$(field corp)" "$crashes" | tee "$out/summary"
    if [ "$status" -ne 0 ] || [ "$crashes" -ne 0 ]; then
      echo "$name: finding in $out/findings" >&2
      [ "$status" -ne 0 ] || status=1
    fi
    exit $status ;;
  *) echo "usage: run.sh replay TARGET CORPUS RUNS | fuzz TARGET CORPUS SECONDS OUT" >&2; exit 2 ;;
esac
