#!/usr/bin/env bash
# Load benchmark of the HTTP front end with wrk, against the service and, in the same run,
# against nginx serving static files of the same sizes on this machine.
#
#   bench/http/run.sh [build-dir]     (default build/release; DURATION, CONNECTIONS, THREADS)
#
# Prints requests/s and p99 latency per target and the ratio service/nginx. The service runs
# with its full middleware chain (tracing, metrics, request log to a file, recovery).
set -euo pipefail
cd "$(dirname "$0")/../.."

build=${1:-build/release}
duration=${DURATION:-10s}
connections=${CONNECTIONS:-32}
threads=${THREADS:-2}

service=$build/src/cmd/database-vertica
harness=$build/tests/e2e/dv_run_harness
for tool in wrk nginx curl; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing (scripts/setup installs it)" >&2; exit 2; }
done

work=$(mktemp -d)
chmod 755 "$work"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() {
  for _ in $(seq 1 200); do
    curl -s -o /dev/null "http://127.0.0.1:$1/" && return 0
    sleep 0.05
  done
  return 1
}

# ---- the service ------------------------------------------------------------------------
sport=$(free_port)
cat >"$work/config.json" <<JSON
{"http": {"host": "127.0.0.1", "port": $sport}, "log": {"path": "$work/service.log"},
 "discovery": {"url": "http://127.0.0.1:1"}}
JSON
started=""
for program in "$service" "$harness"; do
  [[ -x $program ]] || continue
  "$program" --config "$work/config.json" run >/dev/null 2>&1 &
  pid=$!
  if wait_port "$sport"; then
    pids+=("$pid")
    started=$program
    break
  fi
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
done
[[ -n $started ]] || { echo "bench: no program serves HTTP (build the service first)" >&2; exit 2; }
echo "service: $started on 127.0.0.1:$sport"

# ---- nginx with files of the same sizes ----------------------------------------------------
nport=$(free_port)
mkdir -p "$work/www/api/v1" "$work/nginx"
paths=(/api/health-check /api/v1/info)
for p in "${paths[@]}"; do
  curl -s "http://127.0.0.1:$sport$p" >"$work/www$p.body"
  mv "$work/www$p.body" "$work/www$p"
  chmod 644 "$work/www$p"
  echo "  $p: $(stat -c %s "$work/www$p") bytes ($(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$sport$p"))"
done
chmod -R a+rX "$work/www"
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes auto;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  default_type application/json;
  server {
    listen 127.0.0.1:$nport;
    root $work/www;
  }
}
CONF
nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" &
pids+=($!)
wait_port "$nport" || { echo "bench: nginx did not start" >&2; cat "$work/nginx/error.log" >&2; exit 2; }

# ---- runs ---------------------------------------------------------------------------------
# Prints "<requests/s> <p99 in ms>".
measure() {
  local out rps p99
  out=$(wrk -t"$threads" -c"$connections" -d"$duration" --latency "$1")
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {v=$2; if (v ~ /us$/) {sub(/us$/,"",v); v=v/1000} else if (v ~ /ms$/) {sub(/ms$/,"",v)} else if (v ~ /s$/) {sub(/s$/,"",v); v=v*1000}; print v}' <<<"$out")
  echo "$rps $p99"
}

printf '\n%-22s %14s %10s %14s %10s %8s\n' path service_rps p99_ms nginx_rps p99_ms ratio
for p in "${paths[@]}"; do
  read -r srps sp99 < <(measure "http://127.0.0.1:$sport$p")
  read -r nrps np99 < <(measure "http://127.0.0.1:$nport$p")
  ratio=$(awk -v a="$srps" -v b="$nrps" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')
  printf '%-22s %14s %10s %14s %10s %8s\n' "$p" "$srps" "$sp99" "$nrps" "$np99" "$ratio"
done
echo "(wrk -t$threads -c$connections -d$duration, loopback, $(nproc) CPUs)"
