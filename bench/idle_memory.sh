#!/usr/bin/env bash
# Idle memory of the whole application (proportional set size of the window process and
# every process below it, 10 s after start) beside WebKit's own browser (MiniBrowser from
# the WebKitGTK packages) drawing the same interface, with an empty library and with 200
# subscriptions. Prints each figure and the ratio beside the goal, and per process.
#
# The anchor: MiniBrowser has no desktop shell, so bench/anchor/anchor_server.py serves the
# same built interface with a stand-in for the shell's page global whose commands the core
# answers through vernair-call on a copy of the same library: the same home view, fully
# drawn, with no core inside the browser measured. Both windows are the same size and run
# at once, and both are measured in the same instant: the PSS of shared libraries depends on
# who else maps them, so measuring one while the other runs (or alone) tilts the ratio.
# Needs a build (scripts/build.sh); uses a virtual display when none is set.
# Arguments: [runs=3] [seconds=10]. SHOTS=dir keeps a screenshot of each pair of windows and
# the commands the anchor's page made.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
app="$here/build/core/vernair"
call="$here/build/core/vernair-call"
mini=/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser
runs=${1:-3}
idle=${2:-10}
[ -x "$app" ] && [ -x "$call" ] || { echo "build first: $app is missing" >&2; exit 1; }
if [ -z "${DISPLAY:-}" ]; then exec xvfb-run -a -s "-screen 0 2800x1000x24" "$0" "$@"; fi
# Every outside service is a refused local port: the figures stay local.
for name in $(grep -oE '\{"[a-z0-9-]+", *"https?://' "$here/core/src/base/services.cpp" | sed -E 's/\{"([a-z0-9-]+)".*/\1/'); do
  export "VERNAIR_BASE_$(printf '%s' "$name" | tr 'a-z-' 'A-Z_')=http://127.0.0.1:9"
done
app_id=$(grep -oE 'kAppId = "[^"]+"' "$here/core/src/library/lib.h" | cut -d'"' -f2)

# The process and every process below it.
tree() {
  local pids=("$1") i=0
  while [ $i -lt ${#pids[@]} ]; do
    for c in $(cat /proc/"${pids[$i]}"/task/*/children 2>/dev/null); do pids+=("$c"); done
    i=$((i + 1))
  done
  echo "${pids[@]}"
}

# "pss_kib private_kib rss_kib" of one process. PSS and private memory move with the other
# programs mapping the same libraries (a page only this process maps is private); resident
# memory does not, so it shows a change in one process best.
usage() {
  awk '/^Rss:/ {r = $2} /^Pss:/ {p = $2} /^Private_(Clean|Dirty):/ {u += $2} END {print p + 0, u + 0, r + 0}' /proc/"$1"/smaps_rollup 2>/dev/null || echo "0 0 0"
}

# A library of 200 subscribed shows with 20 episodes each.
subscriptions() {
  local dir=$1
  "$call" --data-dir "$dir" list_shows '{}' >/dev/null 2>&1 || true
  python3 - "$dir/vernair.db" <<'PY'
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

# The first shown top-level window of a process, once it is mapped.
window_of() {
  local w=""
  for _ in $(seq 1 50); do
    w=$(xdotool search --pid "$1" --onlyvisible 2>/dev/null | head -1 || true)
    [ -n "$w" ] && break
    sleep 0.2
  done
  echo "$w"
}

# One pair: prints "app_pss app_priv app_n core_pss core_threads mini_pss mini_priv mini_n
# anchor_commands seconds_since_the_last"
# on the first line, then one line per process of each.
measure() {
  local case=$1 run=$2 data anchor
  data=$(mktemp -d)
  anchor=$(mktemp -d)
  mkdir -p "$data/$app_id"
  [ "$case" = subscriptions ] && subscriptions "$data/$app_id"
  cp -a "$data/$app_id" "$anchor/library"
  # The anchor's page sends its first commands all at once, each its own vernair-call: the
  # library is made beforehand, or they race to make it and some fail.
  "$call" --data-dir "$anchor/library" list_shows '{}' >/dev/null 2>&1 || true
  XDG_DATA_HOME="$data" "$app" >/dev/null 2>&1 &
  local pid=$!
  python3 "$here/bench/anchor/anchor_server.py" "$here/web/dist" "$call" "$anchor/library" "$anchor/calls" >"$anchor/port" &
  local spid=$! port=""
  for _ in $(seq 1 50); do port=$(cat "$anchor/port" 2>/dev/null || true); [ -n "$port" ] && break; sleep 0.1; done
  # The browser's own profile is a fresh folder too.
  XDG_DATA_HOME="$anchor/mini" XDG_CACHE_HOME="$anchor/mini-cache" "$mini" "http://127.0.0.1:$port/" >/dev/null 2>&1 &
  local mpid=$!
  local aw mw
  aw=$(window_of "$pid")
  mw=$(window_of "$mpid")
  # The application's window is 1360x880 with its menu bar; the browser's toolbar is
  # taller, so its window is too, for the same page area.
  if [ -n "$aw" ] && [ -n "$mw" ]; then
    xdotool windowmove "$aw" 0 0 windowmove "$mw" 1400 0 2>/dev/null || true
    sleep 1
    xdotool windowsize "$mw" 1360 894 2>/dev/null || true
  fi
  sleep "$idle"
  local ap mp
  ap=$(tree "$pid")
  mp=$(tree "$mpid")
  # One instant for both: read every process before printing anything.
  local lines=() a_p=0 a_u=0 a_n=0 m_p=0 m_u=0 m_n=0 p pss priv rss
  for p in $ap; do
    read -r pss priv rss < <(usage "$p")
    a_p=$((a_p + pss)); a_u=$((a_u + priv)); a_n=$((a_n + 1))
    lines+=("  application $(cat /proc/"$p"/comm 2>/dev/null) $pss $priv $rss $(ls /proc/"$p"/task 2>/dev/null | wc -l)")
  done
  for p in $mp; do
    read -r pss priv rss < <(usage "$p")
    m_p=$((m_p + pss)); m_u=$((m_u + priv)); m_n=$((m_n + 1))
    lines+=("  anchor $(cat /proc/"$p"/comm 2>/dev/null) $pss $priv $rss $(ls /proc/"$p"/task 2>/dev/null | wc -l)")
  done
  # How many commands the anchor's page had made, and how long before the measurement its
  # last one was answered: a page still loading would make the anchor small.
  local settled
  settled=$(awk -v now="$(date +%s.%N)" 'END {printf "%d %.1f", NR, NR ? now - $1 : -1}' "$anchor/calls" 2>/dev/null || echo "0 -1")
  local core
  core="$(usage "$pid" | cut -d' ' -f1) $(ls /proc/"$pid"/task | wc -l)"
  if [ -n "${SHOTS:-}" ]; then
    mkdir -p "$SHOTS"
    import -window root "$SHOTS/$case-$run.png" 2>/dev/null || true
  fi
  kill "$mpid" "$pid" 2>/dev/null || true
  wait "$mpid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  kill "$spid" 2>/dev/null || true
  wait "$spid" 2>/dev/null || true
  [ -n "${SHOTS:-}" ] && cp "$anchor/calls" "$SHOTS/$case-$run.calls" 2>/dev/null
  rm -rf "$data" "$anchor"
  echo "$a_p $a_u $a_n $core $m_p $m_u $m_n $settled"
  printf '%s\n' "${lines[@]}"
}

[ -x "$mini" ] || { echo "MiniBrowser is not installed ($mini): nothing to measure against" >&2; exit 1; }
mib() { echo "$1/1024" | bc -l; }
for case in empty subscriptions; do
  for r in $(seq 1 "$runs"); do
    out=$(measure "$case" "$r")
    read -r app_k app_u app_n core_k core_t mini_k mini_u mini_n calls quiet <<<"$(head -1 <<<"$out")"
    printf '%-13s run %d (load %s): application %.1f MiB PSS, %.1f MiB private (%d processes; the core %.1f MiB, %d threads); MiniBrowser %.1f MiB PSS, %.1f MiB private (%d processes); ratio %.2f PSS, %.2f private (goal: at most 1.05)\n' \
      "$case" "$r" "$(cut -d' ' -f1 /proc/loadavg)" "$(mib "$app_k")" "$(mib "$app_u")" "$app_n" "$(mib "$core_k")" "$core_t" \
      "$(mib "$mini_k")" "$(mib "$mini_u")" "$mini_n" "$(echo "$app_k/$mini_k" | bc -l)" "$(echo "$app_u/$mini_u" | bc -l)"
    echo "    the anchor's page made $calls commands, the last $quiet s before the measurement"
    tail -n +2 <<<"$out" | awk '{printf "    %-11s %-16s %7.1f MiB PSS %7.1f MiB private %7.1f MiB resident %3d threads\n", $1, $2, $3/1024, $4/1024, $5/1024, $6}'
  done
done
