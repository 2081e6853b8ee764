#!/usr/bin/env bash
# Builds everything and runs every test: the core's (under a private D-Bus session with an
# unlocked test keyring and a virtual X display) and the interface's. Every part runs even
# when an earlier one failed; the last lines name each failed test.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
# The layers first, the core's and the interface's: an upward include or import, or an
# import circle, fails the run before any build.
"$here/scripts/check-includes.sh"
node "$here/scripts/check-web-imports.mjs"
"$here/scripts/build.sh"

# A throw-away keyring, so the tests never touch the user's own; the piped newline
# unlocks it with an empty password (tests only). The reports of the parts go beside it.
keyring_home=$(mktemp -d)
reports=$(mktemp -d)
trap 'rm -rf "$keyring_home" "$reports"' EXIT
export VERNAIR_TEST_KEYRING_HOME="$keyring_home"
# The core's window tests paint with the CPU, as the walks do (see test-real.sh).
export WEBKIT_SKIA_ENABLE_CPU_RENDERING=1

status=0
summary=""
failed() { # PART [LIST-OF-FAILED-TESTS]
  status=1
  summary+="FAILED: $1"$'\n'
  if [ -n "${2:-}" ]; then summary+="$2"$'\n'; fi
}

if [ -f "$here/web/package.json" ]; then
  cd "$here/web"
  # One owner per style class, and no unknown or duplicated selectors and properties.
  npm run --silent lint:css || failed "interface style sheets (stylelint, class owners)"
  node_modules/.bin/vitest run --reporter=default --reporter=json --outputFile.json="$reports/vitest.json" ||
    failed "interface unit tests (Vitest)" "$(node reporters/vitest-failures.mjs "$reports/vitest.json")"
  node --test-reporter=spec --test-reporter-destination=stdout \
    --test-reporter=./reporters/failures.mjs --test-reporter-destination="$reports/e2e.txt" e2e/run.mjs ||
    failed "interface tests in Chromium (web/e2e)" "$(sed '/^$/d' "$reports/e2e.txt" 2>/dev/null)"
fi

cd "$here/build"
# ctest keeps the failed tests of its last run here; an old list must not stand for this run.
rm -f Testing/Temporary/LastTestsFailed.log
# The agent tests run the real tools installed by install-deps.sh; a missing one fails here.
export VERNAIR_REQUIRE_AGENT_TOOLS=1
xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- sh -c '
  echo | XDG_DATA_HOME="$VERNAIR_TEST_KEYRING_HOME" gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
  ctest --output-on-failure -j"$(nproc)" --timeout 600
' || failed "core tests (ctest)" "$(sed 's/^[0-9]*:/✖ /' Testing/Temporary/LastTestsFailed.log 2>/dev/null)"

# The built application in its real window, driven through WebKitWebDriver; it ends its
# output with the list of its failed walks.
if [ -d "$here/web/real" ]; then
  real_start=$(date +%s)
  "$here/scripts/test-real.sh" || failed "real-window suite (its failed walks are listed just above)"
  echo "real-window suite added $(( $(date +%s) - real_start )) s"
fi

if [ "$status" -ne 0 ]; then
  printf '\n==== failed parts ====\n%s' "$summary"
fi
exit $status
