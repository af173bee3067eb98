#!/usr/bin/env bash
# The service's memory during a large aggregate answer: one rule group that selects every
# column of the test server's bench.million_rows (8 columns), limited to 100,000 and to
# 1,000,000 rows, each through a freshly started service. Prints the answer's size, the time,
# the service's RSS before, at its peak and after the answer, and how much of the answer went
# to its temporary file (seen in /proc while it runs). The rows are written into the answer's
# JSON text as they are read and move to an unnamed file under path.tmp_storage past 64 MiB,
# as a load-data chunk does, so the peak should stay about that far above the base.
# Needs the test servers (scripts/test-env up) and the service binary.
#   bench/connector/aggregate-memory.sh [build-dir]     (default build/release)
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
 "rule_group": [{"table_name": ["bench", "million_rows"],
   "column": [{"name": "id"}, {"name": "qty"}, {"name": "amount"}, {"name": "price"},
              {"name": "label"}, {"name": "flag"}, {"name": "day"}, {"name": "created_at"}],
   "sort": [{"name": "id", "direction": 1}], "limit": $rows}]}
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
  local start end status
  start=$(date +%s.%N)
  status=$(curl -s -X POST -H 'Content-Type: application/json' --data-binary @"$work/request.json" \
    -o "$work/answer" -w '%{http_code}' "http://127.0.0.1:$port/api/v1/aggregate")
  end=$(date +%s.%N)
  local peak after
  peak=$(awk '/VmHWM/ {print int($2/1024)}' "/proc/$pid/status")
  after=$(awk '/VmRSS/ {print int($2/1024)}' "/proc/$pid/status")
  bench_stop_service
  wait "$watcher" 2>/dev/null || true
  [[ $status == 200 ]] || { echo "bench: the aggregate answered $status: $(head -c 300 "$work/answer")" >&2; exit 1; }
  local bytes spilled named
  bytes=$(stat -c %s "$work/answer")
  spilled=$(cat "$work/spill-max" 2>/dev/null || echo 0)
  named=$(find "$work/spill" -mindepth 1 | wc -l)
  python3 - "$work/answer" "$rows" <<'PY'
import json, sys
answer = json.load(open(sys.argv[1]))
rows = answer["rows"]
assert len(rows) == int(sys.argv[2]), len(rows)
assert [r["id"] for r in rows[:3]] == [1, 2, 3], rows[:3]
PY
  awk -v r="$rows" -v b="$bytes" -v s="$start" -v e="$end" -v base="$base" -v peak="$peak" \
      -v after="$after" -v sp="$spilled" -v named="$named" 'BEGIN {
    printf "rows=%d answer_MB=%.1f seconds=%.2f RSS_MiB base=%d peak=%d after=%d spill_file_peak_MB=%.1f names_left=%d\n",
      r, b/1e6, e-s, base, peak, after, sp/1e6, named }'
}

run 100000
run 1000000
# A client that reads nothing: what the service holds while the answer waits in its file.
bench_stalled_run 1000000 /api/v1/aggregate write_request "$work"
