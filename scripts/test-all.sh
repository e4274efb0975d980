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
# The slowest suites first, so that they run beside the most building; asan links the test
# programs native compiles.
builds=(native asan i686 fuzz-build windows windows-hosts)
declare -A built=() suite_failed=()
failed=0 failed_build=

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
    if ! wait "${pid[$suite]}"; then
      failed=1 suite_failed[$suite]=1
      echo "make test: the $suite suite failed" >>"$logs/$suite.log"
    fi
    cat "$logs/$suite.log"
    shown=$((shown + 1))
  done
}

for target in "${builds[@]}"; do
  # In a subshell of its own: a suite that ends meanwhile is not counted in the build's CPU.
  if ! (time "$make" --no-print-directory "$target" JOBS="$jobs" 2>&3) 3>&2 2>"$logs/build-$target.time"; then
    echo "make test: building $target failed" >&2
    failed=1 failed_build=$target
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

# A failed suite's test names: ctest's closing list or, for the checks that are no ctest suite,
# their "FAIL name" lines (a test's own output inside a ctest log may have those too).
failed_tests() {
  awk '/^The following tests FAILED:/ { list = 1; ctest = 1; next }
       list && /^[ \t]+[0-9]+ - / { sub(/^[ \t]+[0-9]+ - /, ""); listed[++n] = $0; next }
       { list = 0 }
       /^FAIL / { sub(/^FAIL /, ""); checks[++m] = $0 }
       END { if (ctest) for (i = 1; i <= n; i++) print listed[i]
             else for (i = 1; i <= m; i++) print checks[i] }' "$1"
}

# CI shows only the log's tail: every suite's result once more, in the report order.
summary() {
  local suite target names missing
  echo "make test summary:"
  [ -z "$failed_build" ] || echo "  build $failed_build: FAILED"
  for suite in "${suites[@]}"; do
    if [ -z "${pid[$suite]:-}" ]; then
      missing=
      for target in ${needs[$suite]}; do
        [ -n "${built[$target]:-}" ] || missing+=" $target"
      done
      echo "  $suite: not run (not built:$missing)"
    elif [ -n "${suite_failed[$suite]:-}" ]; then
      names=$(failed_tests "$logs/$suite.log")
      if [ -n "$names" ]; then
        echo "  $suite: FAILED: $(printf '%s\n' "$names" | wc -l) failed"
        printf '%s\n' "$names" | sed 's/^/    /'
      else
        echo "  $suite: FAILED (no test named; see $logs/$suite.log)"
      fi
    else
      echo "  $suite: passed"
    fi
  done
}
summary
[ "$failed" -eq 0 ] && echo "all configurations passed"
exit "$failed"
