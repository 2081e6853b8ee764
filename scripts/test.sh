#!/usr/bin/env bash
# Builds everything and runs every test: the core's (under a private D-Bus session with an
# unlocked test keyring and a virtual X display) and the interface's.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
# The core's layers first: an upward include fails the run before any build.
"$here/scripts/check-includes.sh"
"$here/scripts/build.sh"

status=0
if [ -f "$here/web/package.json" ]; then
  (cd "$here/web" && npm test --silent) || status=1
fi

cd "$here/build"
# A throw-away keyring, so the tests never touch the user's own; the piped newline
# unlocks it with an empty password (tests only).
keyring_home=$(mktemp -d)
trap 'rm -rf "$keyring_home"' EXIT
export VERNAIR_TEST_KEYRING_HOME="$keyring_home"
# The agent tests run the real tools installed by install-deps.sh; a missing one fails here.
export VERNAIR_REQUIRE_AGENT_TOOLS=1
xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- sh -c '
  echo | XDG_DATA_HOME="$VERNAIR_TEST_KEYRING_HOME" gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
  ctest --output-on-failure -j"$(nproc)" --timeout 600
' || status=1

# The built application in its real window, driven through WebKitWebDriver.
if [ -d "$here/web/real" ]; then
  real_start=$(date +%s)
  "$here/scripts/test-real.sh" || status=1
  echo "real-window suite added $(( $(date +%s) - real_start )) s"
fi
exit $status
