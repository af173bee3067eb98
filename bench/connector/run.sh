#!/usr/bin/env bash
# The bulk load through the whole service against the driver alone, in the same run, on the
# test server's bench.million_rows (1,000,000 rows of 8 columns), and get-rows under 8
# concurrent clients. Needs the test servers (scripts/test-env up) and a release build of
# database-vertica and vertica_read_rows.
#
#   bench/connector/run.sh [build-dir]     (default build/release; DURATION for get-rows, 10s)
#
# Prints, per load: rows/s, JSON MB/s, the service's CPU seconds per million rows and its peak
# RSS (a fresh service process for each load, so that each peak is its own); the driver and
# the service take turns twice and the faster run of each gives the ratio service/driver
# rows/s; then get-rows requests/s.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/release}
duration=${DURATION:-10s}
source bench/service.sh
bench_prepare "$build"
reader=$build/bench/vertica/vertica_read_rows
[[ -x "$reader" ]] || { echo "run.sh: build $reader first" >&2; exit 1; }
for tool in curl wrk python3; do
  command -v "$tool" >/dev/null || { echo "run.sh: $tool is missing" >&2; exit 2; }
done

work=$(mktemp -d)
trap 'bench_stop_service; rm -rf "$work"' EXIT

start_service() {
  port=$(bench_free_port)
  printf '{"http":{"host":"127.0.0.1","port":%s},"log":{"path":"%s/service.log"},"discovery":{"url":"http://127.0.0.1:1"}}' \
    "$port" "$work" > "$work/config.json"
  bench_start_service "$service" "$work/config.json" "$port"
}
# utime + stime of the service in seconds.
cpu_seconds() { awk -v hz="$(getconf CLK_TCK)" '{ print ($14 + $15) / hz }' "/proc/$service_pid/stat"; }
peak_rss_mb() { awk '/^VmHWM:/ { printf "%.1f", $2 / 1024 }' "/proc/$service_pid/status"; }

connect_fields=$(printf '[{"name":"host","value":"%s"},{"name":"port","value":"%s"},{"name":"database","value":"%s"},{"name":"login","value":"%s"},{"name":"password","value":"%s"}]' \
  "$DV_TEST_VERTICA_HOST" "$DV_TEST_VERTICA_PORT" "$DV_TEST_VERTICA_DATABASE" "$DV_TEST_VERTICA_USER" "$DV_TEST_VERTICA_PASSWORD")
body() { printf '{"connect_fields":%s,"query_fields":[{"name":"sql","value":"%s"}],"limit":%s}' "$connect_fields" "$1" "$2"; }

load() {
  local rows=$1 out=$2
  start_service
  cpu0=$(cpu_seconds)
  result=$(curl -s -X POST -H 'Content-Type: application/json' \
    --data "$(body "select * from bench.million_rows limit $rows" 10000)" \
    -o "$work/stream" -w '%{size_download} %{time_total}' "http://127.0.0.1:$port/api/v1/load-data")
  cpu1=$(cpu_seconds)
  rss=$(peak_rss_mb)
  chunks=$(grep -o '"complete":' "$work/stream" | wc -l)
  complete=$(grep -c '"complete":true' "$work/stream" || true)
  read -r bytes seconds <<<"$result"
  awk -v r="$rows" -v b="$bytes" -v t="$seconds" -v c0="$cpu0" -v c1="$cpu1" -v rss="$rss" -v ch="$chunks" -v ok="$complete" 'BEGIN {
    printf "service load-data rows=%d chunks=%d complete=%d JSON_MB=%.1f seconds=%.3f rows/s=%.0f JSON_MB/s=%.1f service_cpu_s_per_million_rows=%.2f peak_rss_MB=%s\n",
      r, ch, ok, b / 1e6, t, r / t, b / 1e6 / t, (c1 - c0) * 1e6 / r, rss }' | tee "$out"
  bench_stop_service
}

dsn="vertica://${DV_TEST_VERTICA_USER}:${DV_TEST_VERTICA_PASSWORD}@${DV_TEST_VERTICA_HOST}:${DV_TEST_VERTICA_PORT}/${DV_TEST_VERTICA_DATABASE}"
rate_of() { sed -E 's/.*rows\/s=([0-9.]+).*/\1/' "$1"; }
faster() { awk -v a="$(rate_of "$1")" -v b="$(rate_of "$2")" 'BEGIN { print (a >= b) ? "'"$1"'" : "'"$2"'" }'; }

# The driver alone and the service take turns, twice each, so that both meet the same load
# of a shared machine; the faster run of each is compared.
for round in 1 2; do
  "$reader" "$dsn" "select * from bench.million_rows" decode | tee "$work/driver-$round.txt"
  load 1000000 "$work/load-1000000-$round.txt"
done
load 100000 "$work/load-100000.txt"
driver_best=$(faster "$work/driver-1.txt" "$work/driver-2.txt")
service_best=$(faster "$work/load-1000000-1.txt" "$work/load-1000000-2.txt")
awk -v s="$(rate_of "$service_best")" -v d="$(rate_of "$driver_best")" \
  'BEGIN { printf "ratio service/driver rows/s (faster of two runs each) = %.2f\n", s / d }'

# get-rows, limit 100, on the same table: 8 concurrent clients.
start_service
cat > "$work/get-rows.lua" <<LUA
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"connect_fields":$connect_fields,"query_fields":[{"name":"sql","value":"select * from bench.million_rows"}],"limit":100,"offset":0}'
LUA
curl -s -X POST -H 'Content-Type: application/json' \
  --data "{\"connect_fields\":$connect_fields,\"query_fields\":[{\"name\":\"sql\",\"value\":\"select * from bench.million_rows\"}],\"limit\":100}" \
  -o "$work/page" -w 'get-rows check: status=%{http_code} bytes=%{size_download}\n' "http://127.0.0.1:$port/api/v1/get-rows"
wrk -t 2 -c 8 -d "$duration" --latency -s "$work/get-rows.lua" "http://127.0.0.1:$port/api/v1/get-rows" |
  awk '/Requests\/sec/ { rps = $2 } / 99%/ { p99 = $2 } /Non-2xx/ { bad = $NF }
       END { printf "service get-rows limit=100 clients=8 requests/s=%s p99=%s non-2xx=%s\n", rps, p99, bad + 0 }'
bench_stop_service
