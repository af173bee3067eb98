# Sourced by the whole-service benchmark scripts: the service binary of a build and the test
# servers' settings, a free loopback port, and the service started on a config file and
# stopped again. Sets `service_pid`.
#   source bench/service.sh
#   bench_prepare "${1:-build/release}"                 sets `service`; loads build/test-env/env.sh
#   port=$(bench_free_port)
#   bench_start_service "$binary" "$config" "$port"     waits until /api/health-check answers
#   bench_stop_service                                   also run at exit
#   bench_spill_config "$file" "$port" "$dir"           a config with the log and temporary storage in $dir
#   bench_connect_fields                                 the test server's connect_fields (JSON)
#   bench_watch_spill "$pid" "$dir/spill" "$out" &       the largest temporary file of $pid, into $out

service_pid=""

# The service binary of build folder $1 (as `service`), and the test servers' settings unless
# they are already in the environment.
bench_prepare() {
  service=$1/src/cmd/database-vertica
  [[ -x $service ]] || { echo "bench: $service is missing (build database-vertica)" >&2; exit 2; }
  if [[ -z "${DV_TEST_VERTICA_PORT:-}" ]]; then
    # shellcheck disable=SC1091
    source build/test-env/env.sh
  fi
}

bench_free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

bench_start_service() {
  local binary=$1 config=$2 port=$3
  "$binary" --config "$config" run >/dev/null 2>&1 &
  service_pid=$!
  for _ in $(seq 1 200); do
    curl -s -o /dev/null "http://127.0.0.1:$port/api/health-check" && return 0
    sleep 0.05
  done
  echo "bench: the service did not answer on port $port" >&2
  return 1
}

bench_stop_service() {
  if [[ -n $service_pid ]]; then
    kill "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
  fi
  service_pid=""
}

# A config for port $2 that logs into folder $3 and keeps its temporary storage in $3/spill.
bench_spill_config() {
  local file=$1 port=$2 dir=$3
  mkdir -p "$dir/spill"
  cat >"$file" <<JSON
{"http": {"host": "127.0.0.1", "port": $port}, "log": {"path": "$dir/service.log"},
 "path": {"tmp_storage": "$dir/spill"}, "discovery": {"url": "http://127.0.0.1:1"}}
JSON
}

bench_connect_fields() {
  cat <<JSON
[{"name": "host", "value": "$DV_TEST_VERTICA_HOST"}, {"name": "port", "value": "$DV_TEST_VERTICA_PORT"},
 {"name": "database", "value": "$DV_TEST_VERTICA_DATABASE"}, {"name": "login", "value": "$DV_TEST_VERTICA_USER"},
 {"name": "password", "value": "$DV_TEST_VERTICA_PASSWORD"}]
JSON
}

# Until process $1 ends: the largest size a file of folder $2 that it holds open reached
# (unnamed temporary files included, seen through /proc), written to $3 as it grows.
bench_watch_spill() {
  local pid=$1 dir=$2 out=$3 max=0 fd target size
  while kill -0 "$pid" 2>/dev/null; do
    for fd in /proc/"$pid"/fd/*; do
      target=$(readlink "$fd" 2>/dev/null) || continue
      if [[ $target == "$dir/"* ]]; then
        size=$(stat -L -c %s "$fd" 2>/dev/null || echo 0)
        ((size > max)) && max=$size
      fi
    done
    echo "$max" >"$out"
    sleep 0.1
  done
}

# Sends request file $4 to path $3 on port $2 from a client that reads nothing of the answer,
# waits until the temporary file of folder $5 held by process $1 has stopped growing (the
# answer then waits for the client), and prints the process's RSS at that moment (MiB) and the
# file's size (bytes). The client goes when it has printed.
bench_stalled_hold() {
  local pid=$1 port=$2 path=$3 request=$4 dir=$5
  python3 - "$port" "$path" "$request" <<'PY' &
import socket, sys, time
port, path, request = int(sys.argv[1]), sys.argv[2], sys.argv[3]
body = open(request, "rb").read()
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
s.connect(("127.0.0.1", port))
head = "POST %s HTTP/1.1\r\nHost: bench\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n"
s.sendall((head % (path, len(body))).encode() + body)
time.sleep(120)
PY
  local client=$! last=-1 same=0 size fd target rss
  for _ in $(seq 1 600); do
    size=0
    for fd in /proc/"$pid"/fd/*; do
      target=$(readlink "$fd" 2>/dev/null) || continue
      [[ $target == "$dir/"* ]] && size=$(stat -L -c %s "$fd" 2>/dev/null || echo 0)
    done
    if ((size > 0 && size == last)); then
      ((++same >= 5)) && break
    else
      same=0
    fi
    last=$size
    sleep 0.2
  done
  rss=$(awk '/VmRSS/ {print int($2/1024)}' "/proc/$pid/status")
  kill "$client" 2>/dev/null || true
  wait "$client" 2>/dev/null || true
  echo "$rss $last"
}

# A freshly started service and one client that reads nothing of its answer: prints the RSS
# while the answer (in its temporary file) waits. $1 rows, $2 the route, $3 a function that
# writes the request for $1 rows into the file it is given, $4 the work folder.
bench_stalled_run() {
  local rows=$1 path=$2 write_request=$3 work=$4 port
  port=$(bench_free_port)
  bench_spill_config "$work/config.json" "$port" "$work"
  bench_start_service "$service" "$work/config.json" "$port"
  local pid=$service_pid base held spilled
  base=$(awk '/VmRSS/ {print int($2/1024)}' "/proc/$pid/status")
  "$write_request" "$rows" "$work/request.json"
  read -r held spilled < <(bench_stalled_hold "$pid" "$port" "$path" "$work/request.json" "$work/spill")
  bench_stop_service
  awk -v r="$rows" -v base="$base" -v held="$held" -v sp="$spilled" 'BEGIN {
    printf "stalled client: rows=%d RSS_MiB base=%d held=%d spill_file_MB=%.1f\n", r, base, held, sp/1e6 }'
}
