#!/usr/bin/env bash
# The real-window suite alone: the built application driven through WebKitWebDriver on a
# virtual X display, inside a private D-Bus session with a throw-away unlocked keyring.
#   scripts/test-real.sh [TEST-NAME-PATTERN]
# Build first (scripts/build.sh). To watch the window instead, see web/real/README.md.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
keyring_home=$(mktemp -d)
trap 'rm -rf "$keyring_home"' EXIT
export VERNAIR_TEST_KEYRING_HOME="$keyring_home"
cd "$here/web"
# The virtual display has no GPU: the web engine's GPU painting threads run on Mesa's
# software GL there, which crashed the page's process now and then under load. The engine
# paints with the CPU instead.
export WEBKIT_SKIA_ENABLE_CPU_RENDERING=1
xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- sh -c '
  echo | XDG_DATA_HOME="$VERNAIR_TEST_KEYRING_HOME" gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
  exec node real/run.mjs "$@"
' sh "$@"
