#!/usr/bin/env bash
# make test: builds the configurations one after the other and runs each one's suite while the
# next one builds, so the cores a suite leaves idle (its serial tail, its waits) go to the
# compiler. The reports come in the usual order, each as soon as it and those before it are done.
#   test-all.sh MAKE JOBS
set -uo pipefail
make=$1 jobs=$2
logs=build/test-logs
rm -rf "$logs"
mkdir -p "$logs"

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
  "$make" --no-print-directory -s "test-$suite-only" JOBS="$jobs" >"$logs/$suite.log" 2>&1 &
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
  if ! "$make" --no-print-directory "$target" JOBS="$jobs"; then
    echo "make test: building $target failed" >&2
    failed=1
    break
  fi
  built[$target]=1
  for suite in "${suites[@]}"; do start "$suite"; done
  report
done
report end
[ "$failed" -eq 0 ] && echo "all configurations passed"
exit "$failed"
