#!/usr/bin/env bash
# Starts the built runtime with its bundled guests (the shell module and the demo card game):
# a window when a display is available; otherwise three seconds of headless frames and a
# screenshot of the last one.
set -euo pipefail
build=${1:-build}
exe="$build/quorvane"
if [ ! -x "$exe" ]; then
  echo "no quorvane executable in $build: build it first (make)" >&2
  exit 1
fi
if [ ! -f "$build/quorvane.wasm" ]; then
  echo "no shell module beside the executable ($build/quorvane.wasm): build the guests target" >&2
  exit 1
fi
if [ -n "${DISPLAY:-}" ]; then
  exec "$exe" "${@:2}"
fi

shot="$(cd "$build" && pwd)/run-shot.png"
rm -f "$shot"
echo "no DISPLAY: running the demo headless for 180 frames"
printf 'tick 180\nscreenshot %s\nq\n' "$shot" | "$exe" --headless "${@:2}"
if [ -f "$shot" ]; then
  echo "screenshot of the demo: $shot"
else
  echo "no screenshot was written (see the replies above)" >&2
  exit 1
fi
