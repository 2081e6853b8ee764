#!/usr/bin/env bash
# Keeps the core's layers in order: a file in core/src may include its own folder and the
# folders listed before it, never one listed after it. Includes name their folder
# ("base/common.h"); the entry point at the top of core/src may include every folder.
set -euo pipefail
src=${1:-$(cd "$(dirname "$0")/.." && pwd)/core/src}

# Lowest first; a new folder is added here at its place.
layers=(base net library media feeds transcripts ai asr app shell)

declare -A rank
for i in "${!layers[@]}"; do rank[${layers[$i]}]=$i; done
top=${#layers[@]}

status=0
while IFS= read -r file; do
  rel=${file#"$src"/}
  case $rel in
    */*) dir=${rel%%/*} ;;
    *) dir="" ;;
  esac
  if [ -z "$dir" ]; then
    own=$top
  elif [ -n "${rank[$dir]+x}" ]; then
    own=${rank[$dir]}
  else
    echo "$rel: folder $dir/ has no place in scripts/check-includes.sh" >&2
    status=1
    continue
  fi
  while IFS=: read -r line target; do
    inc=${target%%/*}
    if [ "$inc" = "$target" ]; then
      echo "$rel:$line: include \"$target\" names no folder" >&2
      status=1
    elif [ -z "${rank[$inc]+x}" ]; then
      echo "$rel:$line: include \"$target\" is outside the core's folders" >&2
      status=1
    elif [ "${rank[$inc]}" -gt "$own" ]; then
      echo "$rel:$line: ${dir:-the top} may not include \"$target\" ($inc/ is a higher layer)" >&2
      status=1
    fi
  done < <(grep -n '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file" | sed 's/^\([0-9]*\):.*"\([^"]*\)".*/\1:\2/' || true)
done < <(find "$src" -type f \( -name '*.h' -o -name '*.cpp' \) | sort)

[ $status -eq 0 ] && echo "include layers: in order (${layers[*]} < top)"
exit $status
