#!/usr/bin/env bash
# The main job on the built-in simulated board: list the plug-in's items.
set -euo pipefail
bin=${1:-build/bin}
echo "== itemctl list (built-in board)"
"$bin/itemctl" list
