#!/usr/bin/env bash
# Start-to-first-paint and idle memory of the window shell, three fresh starts against an
# empty data folder. Needs a build (scripts/build.sh); uses a virtual display when none is set.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bin="$here/build/core/vernair_startup_bench"
[ -x "$bin" ] || { echo "build first: $bin is missing" >&2; exit 1; }
if [ -z "${DISPLAY:-}" ]; then exec xvfb-run -a "$0" "$@"; fi
for i in 1 2 3; do
  data=$(mktemp -d)
  echo "run $i:"
  XDG_DATA_HOME="$data" "$bin" 2>/dev/null | sed 's/^/  /'
  rm -rf "$data"
done
