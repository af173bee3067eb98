#!/usr/bin/env bash
# The bulk load of 1,000,000 rows (bench.million_rows, 8 columns) through the whole service in
# clear text and through TLS, each through a freshly started service: the plain test server
# with database.tls_mode disable, the TLS-only test server with verify-full against the
# test-env CA. Each is run twice and the faster run counts. Prints rows/s, JSON MB/s and the
# service's peak RSS per mode, then the ratio TLS/plain of the rows/s.
# Needs the test servers (scripts/test-env up) and the service binary.
#   bench/connector/load-data-tls.sh [build-dir]     (default build/release)
set -euo pipefail
cd "$(dirname "$0")/../.."
source bench/service.sh
bench_prepare "${1:-build/release}"
[[ -n ${DV_TEST_VERTICA_TLS_PORT:-} ]] || { echo "bench: DV_TEST_VERTICA_TLS_PORT not set" >&2; exit 2; }
work=$(mktemp -d)
trap 'bench_stop_service; rm -rf "$work"' EXIT

# run MODE: prints "seconds bytes peak_MiB" of one load.
run() {
  local mode=$1 port host db_port database
  port=$(bench_free_port)
  if [[ $mode == tls ]]; then
    host=localhost db_port=$DV_TEST_VERTICA_TLS_PORT
    database='"tls_mode": "verify-full", "tls_ca_file": "'$DV_TEST_VERTICA_TLS_CA'"'
  else
    host=$DV_TEST_VERTICA_HOST db_port=$DV_TEST_VERTICA_PORT database='"tls_mode": "disable"'
  fi
  cat >"$work/config.json" <<JSON
{"http": {"host": "127.0.0.1", "port": $port}, "log": {"path": "$work/service.log"},
 "database": {$database}, "discovery": {"url": "http://127.0.0.1:1"}}
JSON
  bench_start_service "$service" "$work/config.json" "$port"
  local pid=$service_pid
  cat >"$work/request.json" <<JSON
{"connect_fields": [
  {"name": "host", "value": "$host"}, {"name": "port", "value": "$db_port"},
  {"name": "database", "value": "$DV_TEST_VERTICA_DATABASE"}, {"name": "login", "value": "$DV_TEST_VERTICA_USER"},
  {"name": "password", "value": "$DV_TEST_VERTICA_PASSWORD"}],
 "query_fields": [{"name": "sql", "value": "select * from bench.million_rows"}],
 "limit": 10000}
JSON
  local start end
  start=$(date +%s.%N)
  curl -s -N -X POST -H 'Content-Type: application/json' --data-binary @"$work/request.json" \
    "http://127.0.0.1:$port/api/v1/load-data" >"$work/answer"
  end=$(date +%s.%N)
  local peak
  peak=$(awk '/VmHWM/ {print int($2/1024)}' "/proc/$pid/status")
  bench_stop_service
  local tail
  tail=$(tail -c 40 "$work/answer")
  [[ $tail == *'"complete":true,"error":""}' ]] || { echo "bench: $mode load did not complete: $tail" >&2; exit 1; }
  local rows
  rows=$(grep -o '"id":' "$work/answer" | wc -l)
  [[ $rows -eq 1000000 ]] || { echo "bench: $mode load gave $rows rows" >&2; exit 1; }
  echo "$(awk -v s="$start" -v e="$end" 'BEGIN {print e-s}') $(stat -c %s "$work/answer") $peak"
}

declare -A best
for round in 1 2; do
  for mode in plain tls; do
    read -r seconds bytes peak < <(run "$mode")
    awk -v m="$mode" -v s="$seconds" -v b="$bytes" -v p="$peak" 'BEGIN {
      printf "%-5s rows=1000000 seconds=%.2f rows/s=%.0f JSON_MB/s=%.1f peak_RSS_MiB=%d\n", m, s, 1e6/s, b/1e6/s, p }'
    if [[ -z ${best[$mode]:-} ]] || awk -v a="$seconds" -v b="${best[$mode]}" 'BEGIN {exit !(a < b)}'; then
      best[$mode]=$seconds
    fi
  done
done
awk -v p="${best[plain]}" -v t="${best[tls]}" 'BEGIN {
  printf "best rows/s: plain=%.0f tls=%.0f ratio tls/plain=%.2f\n", 1e6/p, 1e6/t, p/t }'
