#!/usr/bin/env bash
# Installs everything the build, the application and the tests need on Debian 12.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

pkgs=$(grep -v '^#' "$here/scripts/debian-packages.txt" | tr '\n' ' ')
# Skip apt entirely when every package is already there (CI reruns, developer machines).
missing=$(dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' $pkgs 2>/dev/null | awk '$1!="ii"{print $2}'; \
          for p in $pkgs; do dpkg-query -W "$p" >/dev/null 2>&1 || echo "$p"; done)
if [ -n "$missing" ]; then
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends $pkgs
fi

if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends nodejs npm
fi

# Interface dependencies, exactly as locked.
if [ -f "$here/web/package-lock.json" ]; then
  (cd "$here/web" && npm ci --no-audit --no-fund)
fi

# The real agent command-line tools the agent tests run against, at the locked versions.
# Some of their other-platform builds are not on the registry this machine reaches, so the
# lock cannot list them and `npm ci` refuses it; `npm install --no-save` then installs the
# same locked versions and digests without touching the lock.
if [ -f "$here/core/tests/ai/agent-tools/package-lock.json" ]; then
  (cd "$here/core/tests/ai/agent-tools" &&
    { npm ci --no-audit --no-fund >/dev/null 2>&1 || npm install --no-save --no-audit --no-fund; })
fi

# Further pinned sources (speech recognition) fetch and verify themselves.
for step in "$here"/scripts/fetch-*.sh; do
  [ -e "$step" ] && bash "$step"
done
exit 0
