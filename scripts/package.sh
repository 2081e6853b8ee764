#!/usr/bin/env bash
# Makes a release: the installed tree packed as one archive, its minisign signature and the
# `latest.json` manifest the application's updater reads.
#
#   scripts/package.sh --key SECRET.key [--build build] [--out release] [--notes TEXT]
#                      [--url-base URL] [--tree PREFIX] [--pub PUBLIC.pub]
#
# --key      minisign secret key (never kept in the repository; see README "Releases")
# --tree     pack this installed prefix instead of installing --build into a fresh one
# --url-base where the archive will be published (the manifest's address is this plus the
#            archive's name); default: the project's release download for the version
# --pub      also check the signature with this public key before writing the manifest
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
key='' build="$here/build" out="$here/release" notes='' url_base='' tree='' pub=''
while [ $# -gt 0 ]; do
  case "$1" in
    --key) key=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --notes) notes=$2; shift 2 ;;
    --url-base) url_base=$2; shift 2 ;;
    --tree) tree=$2; shift 2 ;;
    --pub) pub=$2; shift 2 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done
[ -n "$key" ] || { echo "a secret key is needed: --key FILE" >&2; exit 2; }
[ -r "$key" ] || { echo "cannot read the key $key" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if [ -z "$tree" ]; then
  DESTDIR="$work/stage" cmake --install "$build" --prefix /usr >/dev/null
  tree="$work/stage/usr"
fi
[ -x "$tree/lib/vernair/vernair" ] && [ -f "$tree/lib/vernair/release.json" ] ||
  { echo "$tree is not an installed Vernair" >&2; exit 1; }
version=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["version"])' "$tree/lib/vernair/release.json")
platform="linux-$(uname -m)"
name="vernair-$version-$platform.tar.gz"
mkdir -p "$out"
archive="$out/$name"
# Fixed owners and times: the same tree packs to the same archive.
tar -C "$tree" --sort=name --owner=0 --group=0 --numeric-owner --mtime=@0 -cf - bin lib share | gzip -n > "$archive"
rm -f "$archive.minisig"
minisign -S -s "$key" -m "$archive" -x "$archive.minisig" -t "vernair $version $platform" >/dev/null
if [ -n "$pub" ]; then minisign -V -p "$pub" -m "$archive" -x "$archive.minisig" >/dev/null; fi
[ -n "$url_base" ] || url_base="https://github.com/morvel-ai/vernair/releases/download/v$version"
python3 - "$archive" "$version" "$platform" "${url_base%/}/$name" "$notes" > "$out/latest.json" <<'PY'
import base64, datetime, hashlib, json, os, sys
archive, version, platform, url, notes = sys.argv[1:6]
data = open(archive, 'rb').read()
print(json.dumps({
    'version': version,
    'notes': notes,
    'pub_date': datetime.datetime.now(datetime.timezone.utc).strftime('%Y-%m-%dT%H:%M:%SZ'),
    'platforms': {platform: {
        'signature': base64.b64encode(open(archive + '.minisig', 'rb').read()).decode(),
        'url': url,
        'size': len(data),
        'sha256': hashlib.sha256(data).hexdigest(),
    }},
}, ensure_ascii=False, indent=2))
PY
echo "$archive"
