#!/usr/bin/env bash
# The subtitle panel's frames and the first translated line in the real window
# (bench/subtitle_window_bench.mjs), on a virtual display with the CPU painting, inside a
# private D-Bus session with a throw-away unlocked keyring (the model's key lives there).
#   bench/subtitle_window.sh [runs] [sizes] [delay-ms]
# Needs a build (scripts/build.sh).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
[ -x "$here/build/core/vernair" ] || { echo "build first: $here/build/core/vernair is missing" >&2; exit 1; }
keyring_home=$(mktemp -d)
trap 'rm -rf "$keyring_home"' EXIT
export VERNAIR_TEST_KEYRING_HOME="$keyring_home"
export WEBKIT_SKIA_ENABLE_CPU_RENDERING=1
xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- sh -c '
  echo | XDG_DATA_HOME="$VERNAIR_TEST_KEYRING_HOME" gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
  exec node "$0/bench/subtitle_window_bench.mjs" "$@"
' "$here" "$@"
