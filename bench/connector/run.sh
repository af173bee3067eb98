#!/usr/bin/env bash
# The service's own cost per row: the bulk load through the whole service against the driver
# alone, in the same run, on rows the test server sends from memory
# (`/*sim:repeat=10*/ select * from bench.million_rows where id <= 200000`: 2,000,000 rows of
# 8 columns read once from PostgreSQL, then sent ten times), so that neither side waits for
# PostgreSQL; then eight loads at once, get-rows under 8 concurrent clients, and, for the
# record, the official Node.js client on the same statement. Needs the test servers
# (scripts/test-env up) and a release build of database-vertica and vertica_read_rows.
#
#   bench/connector/run.sh [build-dir]     (default build/release)
#   DURATION (get-rows, default 10s), SQL (the statement), LIMIT (chunk size, default 10000),
#   ROUNDS (runs of each side, default 3), NODE=0 leaves the Node.js client out. Rows are counted by their "id" key.
#
# Prints one line per run, then the ratios the service is held to:
#   rows/s service / driver          (goal >= 0.8; the fastest of ROUNDS runs each, default 3)
#   CPU user+sys service / driver    (goal <= 1.5; the service's process against the driver's,
#                                     the least of the runs each)
#   peak RSS of the service          (flat whatever the rate: about two chunks)
#   8 loads at once / one load       (goal >= 5 on 8 or more cores; the core count is printed)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/release}
duration=${DURATION:-10s}
sql=${SQL:-"/*sim:repeat=10*/ select * from bench.million_rows where id <= 200000"}
limit=${LIMIT:-10000}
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
now() { date +%s.%N; }

connect_fields=$(printf '[{"name":"host","value":"%s"},{"name":"port","value":"%s"},{"name":"database","value":"%s"},{"name":"login","value":"%s"},{"name":"password","value":"%s"}]' \
  "$DV_TEST_VERTICA_HOST" "$DV_TEST_VERTICA_PORT" "$DV_TEST_VERTICA_DATABASE" "$DV_TEST_VERTICA_USER" "$DV_TEST_VERTICA_PASSWORD")
printf '{"connect_fields":%s,"query_fields":[{"name":"sql","value":"%s"}],"limit":%s}' \
  "$connect_fields" "$sql" "$limit" > "$work/load.json"

# One load through the service, as a client would pull it, into $1 (/dev/null for the timed
# runs, so that the client's own writing does not set the pace); prints "bytes seconds".
pull() {
  curl -s -X POST -H 'Content-Type: application/json' --data-binary "@$work/load.json" \
    -o "$1" -w '%{size_download} %{time_total}\n' "http://127.0.0.1:$port/api/v1/load-data"
}
# A timed run must deliver exactly the bytes of the checked one.
same_size() {
  [[ $1 == "$expected_bytes" ]] || { echo "run.sh: a load delivered $1 bytes, the checked one $expected_bytes" >&2; exit 1; }
}

# The check: the whole stream once, kept in a file; it must end with its complete chunk.
start_service
read -r expected_bytes _ < <(pull "$work/stream")
tail -c 200 "$work/stream" | grep -q '"complete":true' ||
  { echo "run.sh: load-data did not complete: $(tail -c 300 "$work/stream")" >&2; exit 1; }
expected_rows=$(grep -o '"id":' "$work/stream" | wc -l)
rm -f "$work/stream"
bench_stop_service
echo "check: load-data delivered $expected_rows rows in $expected_bytes bytes, ending with the complete chunk"

# One load on a fresh service process (so that its CPU and peak RSS are its own).
load() {
  local out=$1 bytes seconds cpu0 cpu1 rss
  start_service
  cpu0=$(cpu_seconds)
  read -r bytes seconds < <(pull /dev/null)
  cpu1=$(cpu_seconds)
  rss=$(peak_rss_mb)
  same_size "$bytes"
  awk -v r="$expected_rows" -v b="$bytes" -v t="$seconds" -v c0="$cpu0" -v c1="$cpu1" -v rss="$rss" -v l="$limit" 'BEGIN {
    printf "service load-data rows=%d limit=%d JSON_MB=%.1f seconds=%.3f rows/s=%.0f JSON_MB/s=%.1f service_cpu_s=%.2f peak_rss_MB=%s\n",
      r, l, b / 1e6, t, r / t, b / 1e6 / t, c1 - c0, rss }' | tee "$out"
  bench_stop_service
}

dsn="vertica://${DV_TEST_VERTICA_USER}:${DV_TEST_VERTICA_PASSWORD}@${DV_TEST_VERTICA_HOST}:${DV_TEST_VERTICA_PORT}/${DV_TEST_VERTICA_DATABASE}"
field() { sed -E "s#.* $2=([0-9.]+).*#\\1#" "$1"; }
# The largest (max) or smallest (min) value of a field over the given result files.
best() {
  local how=$1 name=$2
  shift 2
  for f in "$@"; do field "$f" "$name"; done |
    awk -v how="$how" 'NR == 1 || (how == "max" ? $1 > v : $1 < v) { v = $1 } END { print v }'
}

echo "statement: $sql"
# The driver alone and the service take turns, ROUNDS times each, so that both meet the same
# load of a shared machine; the fastest run and the least CPU of each are compared.
rounds=${ROUNDS:-3}
for round in $(seq 1 "$rounds"); do
  "$reader" "$dsn" "$sql" decode | tee "$work/driver-$round.txt"
  load "$work/load-$round.txt"
done
service_rate=$(best max rows/s "$work"/load-*.txt)
awk -v s="$service_rate" -v d="$(best max rows/s "$work"/driver-*.txt)" \
    -v sc="$(best min service_cpu_s "$work"/load-*.txt)" -v dc="$(best min client_cpu_s "$work"/driver-*.txt)" \
    -v rss="$(best max peak_rss_MB "$work"/load-*.txt)" 'BEGIN {
  printf "ratio service/driver rows/s = %.2f (goal >= 0.8)\n", s / d
  printf "ratio service/driver CPU user+sys = %.2f (service %.2f s, driver %.2f s; goal <= 1.5)\n", sc / dc, sc, dc
  printf "service peak RSS during a load (largest of the runs) = %s MB\n", rss }'

# Eight loads at once on one service process.
cores=$(nproc)
start_service
cpu0=$(cpu_seconds)
t0=$(now)
pids=()
for i in 1 2 3 4 5 6 7 8; do
  pull /dev/null > "$work/pull-$i.txt" &
  pids+=($!)
done
for p in "${pids[@]}"; do wait "$p"; done
t1=$(now)
cpu1=$(cpu_seconds)
rss=$(peak_rss_mb)
for i in 1 2 3 4 5 6 7 8; do same_size "$(cut -d' ' -f1 "$work/pull-$i.txt")"; done
rows8=$((8 * expected_rows))
bench_stop_service
awk -v r="$rows8" -v t0="$t0" -v t1="$t1" -v one="$service_rate" -v c="$cores" \
    -v c0="$cpu0" -v c1="$cpu1" -v rss="$rss" 'BEGIN {
  rate = r / (t1 - t0)
  printf "service load-data x8 at once rows=%d seconds=%.3f total_rows/s=%.0f service_cpu_s=%.2f peak_rss_MB=%s\n", r, t1 - t0, rate, c1 - c0, rss
  if (c >= 8) printf "ratio 8 loads / one load rows/s = %.2f on %d cores (goal >= 5)\n", rate / one, c
  else printf "8 loads / one load rows/s = %.2f on %d cores (fewer than 8: no goal)\n", rate / one, c }'

# get-rows, limit 100, on the PostgreSQL-backed table: 8 concurrent clients.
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

# For the record (no goal): the official Node.js client on the same statement.
node_modules=tests/vertica-sim/node/node_modules
if [[ ${NODE:-1} == 0 ]]; then
  echo "nodejs client: left out (NODE=0)"
elif command -v node >/dev/null && [[ -d $node_modules/vertica-nodejs ]]; then
  NODE_PATH=$node_modules node bench/connector/nodejs_read.js "$sql" || echo "run.sh: the Node.js client run failed" >&2
else
  echo "nodejs client: not run (node or tests/vertica-sim/node/node_modules missing; scripts/setup installs it)"
fi
