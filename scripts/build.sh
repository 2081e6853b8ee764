#!/usr/bin/env bash
# Builds the interface (when present) and the core into build/.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
if [ -f "$here/web/package.json" ]; then
  (cd "$here/web" && npm run build --silent)
fi
cmake -S "$here" -B "$here/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$here/build" -j"$(nproc)"
