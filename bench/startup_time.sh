#!/usr/bin/env bash
# Time from process start to the sign-in window mapped on screen, and the resident memory then.
# Needs an X server (starts Xvfb when DISPLAY is unset) and xev (x11-utils). Usage:
#   bench/startup_time.sh [path/to/velmora] [runs]
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
app="${1:-$top/build/bin/velmora}"
runs="${2:-5}"
command -v xev >/dev/null || { echo "needs xev (apt-get install x11-utils xvfb)" >&2; exit 2; }
xvfb_pid=""
if [[ -z "${DISPLAY:-}" ]]; then
  command -v Xvfb >/dev/null || { echo "needs Xvfb (apt-get install xvfb)" >&2; exit 2; }
  export DISPLAY=:93
  Xvfb "$DISPLAY" -screen 0 1600x900x24 >/dev/null 2>&1 &
  xvfb_pid=$!
  sleep 1
fi
work="$(mktemp -d)"
cleanup() {
  [[ -n "${xev_pid:-}" ]] && kill "$xev_pid" 2>/dev/null || true
  [[ -n "$xvfb_pid" ]] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The root window's MapNotify events, each stamped when it arrives. xev connects once, before the
# program starts, so the stamp is not delayed by a new X connection.
(xev -root -event substructure | while IFS= read -r line; do
  [[ "$line" == MapNotify* ]] && date +%s%N >>"$work/maps"
done) &
xev_pid=$!
sleep 0.5

export QT_QPA_PLATFORM=xcb
export VL_API_HOST="http://127.0.0.1:9"  # never reached: with no saved session the sign-in window opens at once
results=()
for _ in $(seq 1 "$runs"); do
  data="$(mktemp -d)"
  : >"$work/maps"
  start=$(date +%s%N)
  VL_DATA_DIR="$data" "$app" >/dev/null 2>&1 &
  pid=$!
  until [[ -s "$work/maps" ]]; do
    kill -0 "$pid" 2>/dev/null || { echo "velmora exited before showing a window" >&2; exit 1; }
    sleep 0.002
  done
  mapped=$(head -1 "$work/maps")
  sleep 0.2  # the window has painted; read the resident set as it stands
  rss_kb=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status")
  kill "$pid"; wait "$pid" 2>/dev/null || true
  rm -rf "$data"
  ms=$(( (mapped - start) / 1000000 ))
  echo "sign-in window after ${ms} ms, resident ${rss_kb} kB"
  results+=("$ms $rss_kb")
done
printf '%s\n' "${results[@]}" | sort -n | awk -v n="$runs" 'NR == int((n + 1) / 2) {printf "median: %d ms, %.1f MB resident\n", $1, $2 / 1024}'
