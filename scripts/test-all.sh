#!/usr/bin/env bash
# make test: builds the configurations one after the other and runs each one's suite while the
# next one builds, so the cores a suite leaves idle (its serial tail, its waits) go to the
# compiler. The reports come in the usual order, each as soon as it and those before it are done.
# build/test-logs/times holds, for each build and suite and for the whole run, its wall and CPU
# seconds (user and system, its child processes included).
#   test-all.sh MAKE JOBS
set -uo pipefail
make=$1 jobs=$2
logs=build/test-logs
rm -rf "$logs"
mkdir -p "$logs"
TIMEFORMAT='%R %U %S'
began=$(date +%s)

# The suites in the order their reports are printed; a suite starts when its builds are done.
suites=(native i686 asan windows wine fuzz)
declare -A pid=() needs=()
needs[native]="native" needs[i686]="i686" needs[asan]="asan" needs[windows]="windows"
needs[wine]="native i686 windows windows-hosts" needs[fuzz]="fuzz-build"
# The slowest suites first, so that they run beside the most building.
builds=(asan native i686 fuzz-build windows windows-hosts)
declare -A built=()
failed=0

start() {
  local suite=$1 target
  for target in ${needs[$suite]}; do [ -n "${built[$target]:-}" ] || return 0; done
  [ -z "${pid[$suite]:-}" ] || return 0
  (time "$make" --no-print-directory -s "test-$suite-only" JOBS="$jobs" >"$logs/$suite.log" 2>&1) \
    2>"$logs/suite-$suite.time" &
  pid[$suite]=$!
}

# Prints the reports of the finished suites at the head of the order. "wait" waits for every
# started suite; "end" does too and passes over those a failed build left unstarted.
shown=0
report() {
  local mode=${1:-} suite
  while [ "$shown" -lt "${#suites[@]}" ]; do
    suite=${suites[$shown]}
    if [ -z "${pid[$suite]:-}" ]; then
      [ "$mode" = end ] || return 0
      shown=$((shown + 1))
      continue
    fi
    if [ -z "$mode" ] && kill -0 "${pid[$suite]}" 2>/dev/null; then return 0; fi
    wait "${pid[$suite]}" || { failed=1; echo "make test: the $suite suite failed" >>"$logs/$suite.log"; }
    cat "$logs/$suite.log"
    shown=$((shown + 1))
  done
}

for target in "${builds[@]}"; do
  # In a subshell of its own: a suite that ends meanwhile is not counted in the build's CPU.
  if ! (time "$make" --no-print-directory "$target" JOBS="$jobs" 2>&3) 3>&2 2>"$logs/build-$target.time"; then
    echo "make test: building $target failed" >&2
    failed=1
    break
  fi
  built[$target]=1
  for suite in "${suites[@]}"; do start "$suite"; done
  report
done
report end
# One line each: what, wall seconds, CPU seconds.
{
  for file in "$logs"/build-*.time "$logs"/suite-*.time; do
    [ -f "$file" ] || continue
    name=$(basename "$file" .time)
    awk -v what="${name/-/ }" 'NF == 3 { printf "%s %.1f %.1f\n", what, $1, $2 + $3 }' "$file"
  done
  # times in this shell, not in a pipeline's subshell, whose children are none of the run's.
  times >"$logs/shell.times"
  tail -1 "$logs/shell.times" | awk -v wall=$(($(date +%s) - began)) '{
    cpu = 0
    for (i = 1; i <= 2; i++) { split($i, part, "m"); sub("s", "", part[2]); cpu += part[1] * 60 + part[2] }
    printf "total %d %.1f\n", wall, cpu }'
} >"$logs/times"
[ "$failed" -eq 0 ] && echo "all configurations passed"
exit "$failed"
