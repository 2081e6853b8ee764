#!/usr/bin/env bash
# Start-to-first-paint and idle memory of the window shell, three fresh starts against an
# empty data folder. Needs a build (scripts/build.sh); uses a virtual display when none is set.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bin="$here/build/core/vernair_startup_bench"
[ -x "$bin" ] || { echo "build first: $bin is missing" >&2; exit 1; }
if [ -z "${DISPLAY:-}" ]; then exec xvfb-run -a "$0" "$@"; fi
# A fresh start subscribes to a few shows; every outside service is a refused local port, so
# the figures stay local and nothing leaves the machine.
for name in $(grep -oE '\{"[a-z0-9-]+", *"https?://' "$here/core/src/base/services.cpp" | sed -E 's/\{"([a-z0-9-]+)".*/\1/'); do
  export "VERNAIR_BASE_$(printf '%s' "$name" | tr 'a-z-' 'A-Z_')=http://127.0.0.1:9"
done
for i in 1 2 3; do
  data=$(mktemp -d)
  echo "run $i:"
  XDG_DATA_HOME="$data" "$bin" 2>/dev/null | sed 's/^/  /'
  rm -rf "$data"
done
