#!/usr/bin/env bash
# scripts/test-all.sh driven by a stand-in make whose builds and suites only log and wait: the
# suites run beside the later builds, the reports keep their order whatever order the suites end
# in, and a failed suite or build fails the whole run without hiding a report.
set -uo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The stand-in: "make [flags] TARGET JOBS=N". The native suite is the slowest, fuzz the quickest.
cat >"$work/make" <<'MAKE'
#!/usr/bin/env bash
target=
for arg in "$@"; do case $arg in -*|JOBS=*) ;; *) target=$arg ;; esac; done
echo "start $target" >>"$TRACE"
case $target in
  test-*-only)
    suite=${target#test-}; suite=${suite%-only}
    # The asan suite works (its CPU counts) and ends during a later build; the others wait.
    case $suite in native) sleep 1.5 ;; asan) timeout 1 sh -c 'while :; do :; done' ;; fuzz) ;; *) sleep 0.2 ;; esac
    echo "report $suite"
    echo "end $target" >>"$TRACE"
    [ "$suite" = "${FAIL_SUITE:-}" ] || exit 0
    # A failure as each kind of suite reports it: ctest's closing list, the checks' FAIL lines.
    case $suite in
      windows | wine) echo "FAIL planted.dll: imports msvcrt.dll" ;;
      *) printf 'FAIL inside a test output\nThe following tests FAILED:\n\t  3 - unit.planted (Failed)\n'
         printf '\t 12 - board.slow (Timeout)\nErrors while running CTest\n' ;;
    esac
    exit 1 ;;
  *)
    sleep 0.3
    echo "end $target" >>"$TRACE"
    [ "$target" != "${FAIL_BUILD:-}" ] ;;
esac
MAKE
chmod +x "$work/make"

failures=0
fail() { echo "FAIL $1: $2"; failures=$((failures + 1)); }

# name | failing build | failing suite | exit | reports, in order | last line | lines the closing
# summary must have (;-separated)
cases=(
  'all pass|||0|native i686 asan windows wine fuzz|all configurations passed|  native: passed;  wine: passed'
  'a suite fails||i686|1|native i686 asan windows wine fuzz|  fuzz: passed|  i686: FAILED: 2 failed;    unit.planted (Failed);    board.slow (Timeout);  native: passed'
  'a check fails||wine|1|native i686 asan windows wine fuzz|  fuzz: passed|  wine: FAILED: 1 failed;    planted.dll: imports msvcrt.dll;  windows: passed'
  'a build fails|i686||1|native asan|  fuzz: not run (not built: fuzz-build)|  build i686: FAILED;  i686: not run (not built: i686);  asan: passed;  wine: not run (not built: i686 windows windows-hosts)'
)
for entry in "${cases[@]}"; do
  IFS='|' read -r name build suite code reports last lines <<<"$entry"
  rm -rf "$work/run" && mkdir -p "$work/run"
  status=0
  (cd "$work/run" && TRACE="$work/run/trace" FAIL_BUILD=$build FAIL_SUITE=$suite \
    bash "$repo/scripts/test-all.sh" "$work/make" 2 >"$work/run/out" 2>&1) || status=$?
  [ "$status" -eq "$code" ] || fail "$name" "exit $status, not $code"
  got=$(grep '^report ' "$work/run/out" | cut -d' ' -f2 | xargs)
  [ "$got" = "$reports" ] || fail "$name" "reports '$got', not '$reports'"
  [ "$(tail -1 "$work/run/out")" = "$last" ] || fail "$name" "last line '$(tail -1 "$work/run/out")'"
  summary=$(sed -n '/^make test summary:$/,$p' "$work/run/out")
  IFS=';' read -ra wanted <<<"$lines"
  for line in "${wanted[@]}"; do
    grep -qxF -- "$line" <<<"$summary" || fail "$name" "the summary lacks '$line'"
  done
  ! grep -q 'inside a test output' <<<"$summary" || fail "$name" "the summary names a test's output"
  if [ "$code" -ne 0 ] && grep -q 'all configurations passed' "$work/run/out"; then
    fail "$name" "a failed run says all passed"
  fi
  if [ -n "$suite" ] && ! grep -qx "make test: the $suite suite failed" "$work/run/out"; then
    fail "$name" "the failed suite is not named"
  fi
  if [ -n "$build" ]; then
    grep -qx "make test: building $build failed" "$work/run/out" || fail "$name" "the build is not named"
    ! grep -q '^start fuzz-build$' "$work/run/trace" || fail "$name" "built on after a failed build"
  fi
done

# The native suite, started after its build, runs while asan builds; asan's while i686 builds.
rm -rf "$work/run" && mkdir -p "$work/run"
(cd "$work/run" && TRACE="$work/run/trace" bash "$repo/scripts/test-all.sh" "$work/make" 2 >/dev/null 2>&1)
order=$(grep -nx -e 'start test-native-only' -e 'end asan' -e 'start test-asan-only' -e 'end i686' \
  "$work/run/trace" | cut -d: -f2 | xargs)
[ "$order" = "start test-native-only end asan start test-asan-only end i686" ] ||
  fail overlap "a suite waited for the next build: $order"

# The figures of that run: each build and suite with its wall and CPU seconds, then the whole run.
times=$(awk '($1 == "total" ? NF != 3 : NF != 4) { print "bad: " $0 }
             { print ($1 == "total" ? $1 : $1 " " $2) }' "$work/run/build/test-logs/times" 2>&1 | sort | xargs)
want="build asan build fuzz-build build i686 build native build windows build windows-hosts \
suite asan suite fuzz suite i686 suite native suite windows suite wine total"
want=$(echo "$want" | tr ' ' '\n' | paste -d' ' - - | sort | xargs)
[ "$times" = "$want" ] || fail times "build/test-logs/times holds '$times'"
awk '$1 == "suite" && ($2 == "native" && $3 < 1.5 || $2 == "asan" && $4 < 0.1) { exit 1 }' \
  "$work/run/build/test-logs/times" || fail times "a suite's time is not its own"
# The builds only wait: the CPU of the suite that ended during one is not theirs.
awk '$1 == "suite" && $2 == "asan" { asan = $4 } $1 == "build" { most = $4 > most ? $4 : most }
     END { exit !(most < asan / 2) }' "$work/run/build/test-logs/times" ||
  fail times "a build counts a suite's CPU"
awk '$1 == "suite" && $2 == "asan" { asan = $4 } $1 == "total" { total = $3 }
     END { exit !(total >= asan && asan > 0) }' "$work/run/build/test-logs/times" ||
  fail times "the whole run's CPU leaves out its suites'"

[ "$failures" -eq 0 ] && echo "test-all: every case passed"
exit $((failures > 0))
