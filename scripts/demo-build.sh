#!/usr/bin/env bash
# Builds only what make demo shows (the deliverables, the stand-ins and the two tools), a line
# per target as it is done; the whole log goes to LOG and is shown when the build fails.
#   demo-build.sh BUILD_DIR LOG JOBS CMAKE_FLAGS...
set -uo pipefail
build=$1 log=$2 jobs=$3
shift 3
targets=(itemctl flashctl)
echo "make demo: building the plug-in, the update library, the simulated board and the two tools" \
  "($jobs jobs; log: $log)"
{
  cmake -S . -B "$build" "$@" && cmake --build "$build" -j"$jobs" --target "${targets[@]}"
} 2>&1 | tee "$log" | {
  declare -A shown
  while IFS= read -r line; do
    case $line in
      *"Built target "*)
        target=${line##*Built target }
        [ -n "${shown[$target]:-}" ] || echo "  built $target"
        shown[$target]=1
        ;;
    esac
  done
}
status=${PIPESTATUS[0]}
if [ "$status" -ne 0 ]; then
  cat "$log"
  echo "make demo: the build failed (log: $log)" >&2
  exit 1
fi
