#!/usr/bin/env bash
# Installs a build into a throw-away prefix and checks the installed form: every file in
# place, the command runnable, the desktop entry and the AppStream file accepted by their
# validators.
set -euo pipefail
build=${1:?build folder}
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
id=ai.morvel.vernair
for f in lib/vernair/vernair lib/vernair/vernair-call lib/vernair/release.json \
         share/applications/$id.desktop share/metainfo/$id.metainfo.xml \
         share/icons/hicolor/scalable/apps/$id.svg; do
  [ -e "$prefix/$f" ] || { echo "missing: $f"; exit 1; }
done
for s in 32 48 64 128 256 512; do
  [ -s "$prefix/share/icons/hicolor/${s}x${s}/apps/$id.png" ] || { echo "missing icon ${s}x${s}"; exit 1; }
done
[ "$(readlink "$prefix/bin/vernair")" = ../lib/vernair/vernair ] || { echo "bin/vernair is not the link"; exit 1; }
[ -x "$prefix/bin/vernair" ] || { echo "bin/vernair does not run"; exit 1; }
grep -qx "Exec=$prefix/lib/vernair/vernair" "$prefix/share/applications/$id.desktop" ||
  { echo "the desktop entry names another executable"; exit 1; }
if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate "$prefix/share/applications/$id.desktop"
else
  echo "desktop-file-validate is not installed (desktop-file-utils): entry not validated"
fi
if command -v appstreamcli >/dev/null; then
  appstreamcli validate --no-net --pedantic "$prefix/share/metainfo/$id.metainfo.xml"
else
  echo "appstreamcli is not installed (appstream): metainfo not validated"
fi
echo "installed form ok"
