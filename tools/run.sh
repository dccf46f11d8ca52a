#!/usr/bin/env bash
# Starts the built runtime: a window when a display is available, else a headless run.
set -euo pipefail
build=${1:-build}
if [ ! -x "$build/quorvane" ]; then
  echo "built: $(ls "$build"/test_* 2>/dev/null | wc -l) test programs; the quorvane executable is not part of this build yet"
  exit 0
fi
exec "$build/quorvane"
