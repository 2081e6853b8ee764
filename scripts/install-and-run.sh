#!/usr/bin/env bash
# One step from a fresh clone: install the dependencies, build, start Vernair.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/install-deps.sh"
"$here/scripts/build.sh"
exec "$here/build/core/vernair" "$@"
