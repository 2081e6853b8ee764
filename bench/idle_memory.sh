#!/usr/bin/env bash
# Idle memory of the whole application (proportional set size of the window process and
# every process below it, 10 s after start) beside WebKit's own browser (MiniBrowser from
# the WebKitGTK packages) showing the same page, with an empty library and with 200
# subscriptions. Alternating runs; prints each figure and the ratio beside the goal.
# Needs a build (scripts/build.sh); uses a virtual display when none is set.
# Arguments: [runs=3] [seconds=10].
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
app="$here/build/core/vernair"
mini=/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser
runs=${1:-3}
idle=${2:-10}
[ -x "$app" ] || { echo "build first: $app is missing" >&2; exit 1; }
if [ -z "${DISPLAY:-}" ]; then exec xvfb-run -a -s "-screen 0 1600x1000x24" "$0" "$@"; fi
# Every outside service is a refused local port: the figures stay local.
for name in $(grep -oE '\{"[a-z0-9-]+", *"https?://' "$here/core/src/base/services.cpp" | sed -E 's/\{"([a-z0-9-]+)".*/\1/'); do
  export "VERNAIR_BASE_$(printf '%s' "$name" | tr 'a-z-' 'A-Z_')=http://127.0.0.1:9"
done

# PSS in KiB of a process and every process below it, how many processes, and their private
# memory in KiB (which, unlike PSS, other programs mapping the same libraries do not change).
tree_pss() {
  local root=$1 total=0 n=0 own=0 pids=("$1") i=0
  while [ $i -lt ${#pids[@]} ]; do
    for c in $(cat /proc/"${pids[$i]}"/task/*/children 2>/dev/null); do pids+=("$c"); done
    i=$((i + 1))
  done
  for p in "${pids[@]}"; do
    local k u
    k=$(awk '/^Pss:/ {print $2}' /proc/"$p"/smaps_rollup 2>/dev/null || echo 0)
    u=$(awk '/^Private_(Clean|Dirty):/ {s += $2} END {print s + 0}' /proc/"$p"/smaps_rollup 2>/dev/null || echo 0)
    total=$((total + ${k:-0})); own=$((own + ${u:-0})); n=$((n + 1))
  done
  echo "$total $n $own"
}

# A library of 200 subscribed shows with 20 episodes each.
subscriptions() {
  local dir="$1/$(grep -oE 'kAppId = "[^"]+"' "$here/core/src/library/lib.h" | cut -d'"' -f2)"
  mkdir -p "$dir"
  "$here/build/core/vernair-call" --data-dir "$dir" list_shows '{}' >/dev/null 2>&1 || true
  local db=$dir/vernair.db
  python3 - "$db" <<'PY'
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
for s in range(200):
    db.execute("INSERT OR REPLACE INTO shows(id,kind,title,author,cover,feed_url,link,description,updated_at) VALUES(?,?,?,?,?,?,?,?,?)",
               (f"s{s}", "podcast", f"Show {s}", "Host", None, f"http://127.0.0.1:9/feed{s}.xml", None, "A show about things " * 20, 1))
    for e in range(20):
        db.execute("INSERT OR REPLACE INTO episodes(id,show_id,guid,title,published,duration,audio_url,notes) VALUES(?,?,?,?,?,?,?,?)",
                   (f"s{s}e{e}", f"s{s}", f"g{s}-{e}", f"Episode {e} of show {s}", 1700000000000 + e * 86400000, 3600,
                    f"http://127.0.0.1:9/a{s}-{e}.mp3", "<p>notes</p>" * 30))
db.commit()
PY
}

measure() {  # case -> "app_kib app_procs app_private core_kib core_threads mini_kib mini_procs mini_private"
  local data
  data=$(mktemp -d)
  [ "$1" = subscriptions ] && subscriptions "$data"
  XDG_DATA_HOME="$data" "$app" >/dev/null 2>&1 &
  local pid=$! port=""
  for _ in $(seq 1 100); do
    port=$(ss -ltnpH 2>/dev/null | grep "pid=$pid," | grep -oE '127\.0\.0\.1:[0-9]+' | head -1 | cut -d: -f2 || true)
    [ -n "$port" ] && break
    sleep 0.2
  done
  sleep "$idle"
  local app core
  app=$(tree_pss "$pid")
  core="$(awk '/^Pss:/ {print $2}' /proc/"$pid"/smaps_rollup) $(ls /proc/"$pid"/task | wc -l)"
  # The same page in WebKit's own browser, served by the same core.
  local mini_out="n/a 0 0"
  if [ -x "$mini" ] && [ -n "$port" ]; then
    "$mini" "http://127.0.0.1:$port/" >/dev/null 2>&1 &
    local mpid=$!
    sleep "$idle"
    mini_out=$(tree_pss "$mpid")
    kill "$mpid" 2>/dev/null || true
    wait "$mpid" 2>/dev/null || true
  fi
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  rm -rf "$data"
  echo "$app $core $mini_out"
}

[ -x "$mini" ] || echo "MiniBrowser is not installed ($mini): only the application's figures are printed"
mib() { echo "$1/1024" | bc -l; }
for case in empty subscriptions; do
  for r in $(seq 1 "$runs"); do
    read -r app_k app_n app_u core_k core_t mini_k mini_n mini_u < <(measure "$case")
    printf '%-13s run %d: application %.1f MiB PSS, %.1f MiB private (%d processes; the core %.1f MiB, %d threads)' \
      "$case" "$r" "$(mib "$app_k")" "$(mib "$app_u")" "$app_n" "$(mib "$core_k")" "$core_t"
    if [ "$mini_k" != n/a ]; then
      printf '; MiniBrowser %.1f MiB PSS, %.1f MiB private (%d processes); ratio %.2f PSS, %.2f private (goal: at most 1.05)' \
        "$(mib "$mini_k")" "$(mib "$mini_u")" "$mini_n" "$(echo "$app_k/$mini_k" | bc -l)" "$(echo "$app_u/$mini_u" | bc -l)"
    fi
    echo
  done
done
