#!/usr/bin/env bash
# The deliverables' code must not reach into the simulator or the tools.
set -euo pipefail
cd "$(dirname "$0")/.."
hits=$(grep -rnE '#include[[:space:]]*[<"](\.\./)*(sim|tools|tests)/' src || true)
if [ -n "$hits" ]; then
  echo "FAIL src/ includes the simulator, tools or tests:"
  echo "$hits"
  exit 1
fi
echo "ok   src/ includes only itself and the standard headers"
