#!/usr/bin/env bash
# What keeping database sessions between requests (database.idle_timeout) buys: p50 and p99 of
# check-connection, get-rows of one row, table-list and a small aggregate through the service,
# in clear text and through TLS (verify-ca), with reuse off (idle_timeout 0) and on (30), for
# one client and for 32; beside them, through the driver alone, a new session and get-rows' two
# statements (the page of one row and its count) on a session already open. Needs the test
# servers (scripts/test-env up) and a release build (database-vertica, connector_session_driver).
#
#   bench/connector/session-reuse.sh [build-dir]      (default build/release)
#   DURATION per run (default 3s), ROUNDS of the driver's measures (default 300)
#
# Prints one line per run, then the ratios the reuse is held to:
#   reuse on, 1 client: get-rows p50 / the driver's two statements on an open session  (goal <= 3)
#   TLS, 1 client: get-rows p50 reuse off / reuse on                                   (goal >= 10)
#   32 clients: get-rows requests/s reuse on / reuse off                               (goal >= 10)
#   the most sessions the service held on the test server during the 32-client runs    (<= 10)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/release}
duration=${DURATION:-3s}
rounds=${ROUNDS:-300}
source bench/service.sh
bench_prepare "$build"
driver=$build/bench/connector/connector_session_driver
[[ -x "$driver" ]] || { echo "session-reuse.sh: build $driver first" >&2; exit 1; }
for tool in curl wrk psql python3; do
  command -v "$tool" >/dev/null || { echo "session-reuse.sh: $tool is missing" >&2; exit 2; }
done

work=$(mktemp -d)
trap 'bench_stop_service; [[ -n ${watcher:-} ]] && kill "$watcher" 2>/dev/null; rm -rf "$work"' EXIT

query="select id, region, amount, sold_on from sample.sales"
user=$DV_TEST_VERTICA_USER password=$DV_TEST_VERTICA_PASSWORD db=$DV_TEST_VERTICA_DATABASE

# ---- the driver alone ----
"$driver" "vertica://$user:$password@127.0.0.1:$DV_TEST_VERTICA_PORT/$db" plain "$rounds" | tee "$work/driver"
"$driver" "vertica://$user:$password@127.0.0.1:$DV_TEST_VERTICA_TLS_PORT/$db?tlsmode=verify-ca&tls_ca_file=$DV_TEST_VERTICA_TLS_CA" \
  TLS "$rounds" | tee -a "$work/driver"

# ---- through the service ----
fields() {  # the connect_fields for the server on port $1
  printf '[{"name":"host","value":"127.0.0.1"},{"name":"port","value":"%s"},{"name":"database","value":"%s"},{"name":"login","value":"%s"},{"name":"password","value":"%s"}]' \
    "$1" "$db" "$user" "$password"
}
body() {  # the body of route $1 with connect fields $2
  case $1 in
    check-connection) printf '{"connect_fields":%s}' "$2" ;;
    get-rows) printf '{"connect_fields":%s,"query_fields":[{"name":"sql","value":"%s"}],"limit":1,"offset":0}' "$2" "$query" ;;
    table-list) printf '{"connect_fields":%s,"search":"sales","limit":10}' "$2" ;;
    aggregate) printf '{"connect_fields":%s,"rule_group":[{"table_name":["sample","sales"],"column":[{"name":"region","as":"region"},{"name":"amount","as":"total","fun":"SUM"}],"group":["region"]}]}' "$2" ;;
  esac
}
path() {
  case $1 in
    check-connection) echo /api/module/v1/check-connection ;;
    *) echo "/api/v1/$1" ;;
  esac
}

# wrk's latency in milliseconds.
to_ms='function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /s$/) return v * 1000; if (v ~ /m$/) return v * 60000; return v }'

# The most sessions the service's process holds on the PostgreSQL behind the test server, every
# 100 ms into $2 until process $1 ends.
watch_sessions() {
  local pid=$1 out=$2 most=0 n
  echo 0 >"$out"
  while kill -0 "$pid" 2>/dev/null; do
    n=$(psql "$DV_TEST_PG_CONNINFO" -Atc "select count(*) from pg_stat_activity where application_name = 'vsim client $pid'" 2>/dev/null || echo 0)
    ((n > most)) && most=$n && echo "$most" >"$out"
    sleep 0.1
  done
}

: >"$work/results"
for transport in plain TLS; do
  if [[ $transport == plain ]]; then
    dbport=$DV_TEST_VERTICA_PORT tls='"tls_mode":"disable"'
  else
    dbport=$DV_TEST_VERTICA_TLS_PORT tls="\"tls_mode\":\"verify-ca\",\"tls_ca_file\":\"$DV_TEST_VERTICA_TLS_CA\""
  fi
  cf=$(fields "$dbport")
  for reuse in off on; do
    idle=0
    [[ $reuse == on ]] && idle=30
    port=$(bench_free_port)
    printf '{"http":{"host":"127.0.0.1","port":%s},"log":{"path":"%s/service.log","lvl":3},"discovery":{"url":"http://127.0.0.1:1"},"database":{%s,"idle_timeout":%s}}' \
      "$port" "$work" "$tls" "$idle" >"$work/config.json"
    bench_start_service "$service" "$work/config.json" "$port"
    watch_sessions "$service_pid" "$work/sessions-$transport-$reuse" &
    watcher=$!
    for route in check-connection get-rows table-list aggregate; do
      b=$(body "$route" "$cf")
      status=$(curl -s -o "$work/answer" -w '%{http_code}' -X POST --data "$b" "http://127.0.0.1:$port$(path "$route")")
      [[ $status == 200 ]] || { echo "session-reuse.sh: $route answered $status: $(head -c 300 "$work/answer")" >&2; exit 1; }
      cat >"$work/$route.lua" <<LUA
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '$b'
LUA
      for clients in 1 32; do
        threads=$((clients < 4 ? clients : 4))
        wrk -t "$threads" -c "$clients" -d "$duration" --latency -s "$work/$route.lua" \
          "http://127.0.0.1:$port$(path "$route")" >"$work/wrk"
        awk -v t="$transport" -v r="$reuse" -v route="$route" -v c="$clients" "$to_ms"'
          / 50%/ { p50 = ms($2) } / 99%/ { p99 = ms($2) } /Requests\/sec/ { rps = $2 }
          /Non-2xx/ { bad = $NF }
          END { printf "service %-5s reuse=%-3s %-16s clients=%-2d p50 %8.3f ms  p99 %8.3f ms  requests/s %9.1f  non-2xx %d\n",
                       t, r, route, c, p50, p99, rps, bad + 0 }' "$work/wrk" | tee -a "$work/results"
      done
    done
    bench_stop_service
    wait "$watcher" 2>/dev/null || true
    watcher=""
  done
done

# ---- the ratios ----
field() {  # the value after word $2 on the line of the results matching $1
  grep -E -- "$1" "$work/results" | head -1 | awk -v w="$2" '{ for (i = 1; i < NF; i++) if ($i == w) { print $(i + 1); exit } }'
}
statements() { grep "^$1 .*two statements" "$work/driver" | awk '{ for (i = 1; i < NF; i++) if ($i == "p50") { print $(i + 1); exit } }'; }
for transport in plain TLS; do
  on=$(field "service $transport +reuse=on +get-rows +clients=1 " p50)
  awk -v t="$transport" -v on="$on" -v d="$(statements "$transport")" 'BEGIN {
    printf "ratio %-5s reuse on, 1 client: get-rows p50 %.3f ms / the driver'\''s two statements %.3f ms = %.2f (goal <= 3)\n", t, on, d, on / d }'
done
awk -v off="$(field 'service TLS +reuse=off +get-rows +clients=1 ' p50)" -v on="$(field 'service TLS +reuse=on +get-rows +clients=1 ' p50)" 'BEGIN {
  printf "ratio TLS   1 client: get-rows p50 reuse off / on = %.3f / %.3f = %.1f (goal >= 10)\n", off, on, off / on }'
for transport in plain TLS; do
  awk -v t="$transport" -v off="$(field "service $transport +reuse=off +get-rows +clients=32" requests/s)" \
      -v on="$(field "service $transport +reuse=on +get-rows +clients=32" requests/s)" 'BEGIN {
    printf "ratio %-5s 32 clients: get-rows requests/s reuse on / off = %.0f / %.0f = %.1f (goal >= 10)\n", t, on, off, on / off }'
  echo "sessions $transport reuse on: at most $(cat "$work/sessions-$transport-on") open on the test server (max_opened_connections 10)"
done
