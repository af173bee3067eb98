#!/usr/bin/env bash
# The service's memory during a whole-result load: load-data with limit 0 (one chunk for the
# whole result) of 100,000 and of 1,000,000 rows of the test server's 8-column table, each
# through a freshly started service. Prints the answer's size, the time, the service's peak
# RSS, and how much of the chunk went to its temporary file (seen in /proc while it runs).
# The chunk's rows move to an unnamed file under path.tmp_storage once they pass 64 MiB, so
# the peak should stay about that far above the service's base as the rows grow tenfold.
# Last, a client that reads nothing: the RSS held while the answer waits in its file.
# Needs the test servers (scripts/test-env up) and the service binary.
#   bench/connector/load-data-memory.sh [build-dir]     (default build/release)
set -euo pipefail
cd "$(dirname "$0")/../.."
source bench/service.sh
bench_prepare "${1:-build/release}"
work=$(mktemp -d)
trap 'bench_stop_service; rm -rf "$work"' EXIT

# The request for the first $1 rows, into file $2.
write_request() {
  local rows=$1
  cat >"$2" <<JSON
{"connect_fields": $(bench_connect_fields),
 "query_fields": [{"name": "sql", "value": "select * from bench.million_rows order by 1 limit $rows"}],
 "limit": 0}
JSON
}

run() {
  local rows=$1 port
  port=$(bench_free_port)
  bench_spill_config "$work/config.json" "$port" "$work"
  bench_start_service "$service" "$work/config.json" "$port"
  local pid=$service_pid
  local base
  base=$(awk '/VmRSS/ {print int($2/1024)}' "/proc/$pid/status")
  write_request "$rows" "$work/request.json"
  # Watch the temporary file: the largest size it reached, and any name left in the folder.
  bench_watch_spill "$pid" "$work/spill" "$work/spill-max" &
  local watcher=$!
  local start end
  start=$(date +%s.%N)
  curl -s -N -X POST -H 'Content-Type: application/json' --data-binary @"$work/request.json" \
    "http://127.0.0.1:$port/api/v1/load-data" >"$work/answer"
  end=$(date +%s.%N)
  local peak
  peak=$(awk '/VmHWM/ {print int($2/1024)}' "/proc/$pid/status")
  bench_stop_service
  wait "$watcher" 2>/dev/null || true
  local bytes tail spilled named
  bytes=$(stat -c %s "$work/answer")
  tail=$(tail -c 60 "$work/answer")
  spilled=$(cat "$work/spill-max" 2>/dev/null || echo 0)
  named=$(find "$work/spill" -mindepth 1 | wc -l)
  python3 - "$work/answer" "$rows" <<'PY'
import json, sys
answer = json.load(open(sys.argv[1]))
assert answer["complete"] is True and answer["error"] == "", (answer["complete"], answer["error"])
assert len(answer["data"]) == int(sys.argv[2]), len(answer["data"])
PY
  awk -v r="$rows" -v b="$bytes" -v s="$start" -v e="$end" -v base="$base" -v peak="$peak" \
      -v sp="$spilled" -v named="$named" 'BEGIN {
    printf "rows=%d answer_MB=%.1f seconds=%.2f rows/s=%.0f RSS_MiB base=%d peak=%d spill_file_peak_MB=%.1f names_left=%d\n",
      r, b/1e6, e-s, r/(e-s), base, peak, sp/1e6, named }'
  [[ $tail == *'"complete":true,"error":""}' ]] || { echo "bench: the answer does not end with its final chunk" >&2; exit 1; }
}

run 100000
run 1000000
# A client that reads nothing: what the service holds while the answer waits in its file.
bench_stalled_run 1000000 /api/v1/load-data write_request "$work"
