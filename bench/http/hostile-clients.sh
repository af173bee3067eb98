#!/usr/bin/env bash
# The service under clients that hold connections with slow request heads, and under a burst
# of connections that each send a whole request at once.
#
#   bench/http/hostile-clients.sh [build-dir]   (default build/release; SLOW, HOLD, BURST)
#
# First, SLOW (10,000) connections each send the start of a request head and then one byte
# every 3 seconds, for HOLD (30) seconds. Meanwhile /api/health-check is asked on a fresh
# connection 20 times a second: prints its statuses and p50/p99/max latency, and the
# service's RSS and threads.
# Then BURST (20,000) connections opened as fast as two client processes can, each
# sending one whole GET /api/health-check: prints how many got 200, 503, and how many were
# closed without an answer (the goal: none). Bounded: about HOLD + 90 seconds.
# Then, with SCENARIOS=1, the full-size hostile scenarios of hostile-scenarios.py, each on the
# package's settings (deadlines DEADLINE, default 60 s; each held SCENARIO_HOLD, default
# DEADLINE + 15 s): ONE_BYTE (60,000) one-byte connections, PIPELINERS (1,100) non-reading
# pipeliners, LOAD_DATA (1,100) non-reading load-data clients (needs the test servers),
# HALF_BODIES (2,000) half-sent 8 MiB bodies, and a flood of refused connections. Each prints
# health-check p50/p99, whether a small get-rows was answered after the first deadline, peak
# RSS and database sessions.
# With PLACEMENT=separate (the default on 8 or more cores) the test database (PostgreSQL and the
# simulators) runs on the upper half of the cores and the service on the lower half during the
# scenarios, as in production where the database is another machine; PLACEMENT=shared leaves
# them all on every core, so that a thousand database sessions compete with the service's event
# loops. The placement is printed with the figures.
set -euo pipefail
cd "$(dirname "$0")/../.."

build=${1:-build/release}
slow=${SLOW:-10000}
hold=${HOLD:-30}
burst=${BURST:-20000}
service=$build/src/cmd/database-vertica
[[ -x $service ]] || { echo "bench: $service is missing (build database-vertica)" >&2; exit 2; }

# Both the clients and the service hold every connection; the service inherits the limit.
ulimit -n "$(ulimit -Hn)"
if (($(ulimit -n) < slow + 200)); then
  echo "bench: the descriptor limit $(ulimit -n) is below $slow connections" >&2
  exit 2
fi

source bench/service.sh
work=$(mktemp -d)
trap 'bench_stop_service; rm -rf "$work"' EXIT

port=$(bench_free_port)
bench_spill_config "$work/config.json" "$port" "$work"
bench_start_service "$service" "$work/config.json" "$port"
pid=$service_pid
echo "service: pid $pid on 127.0.0.1:$port, descriptor limit $(awk '/Max open files/ {print $4}' /proc/$pid/limits)"

cat >"$work/clients.py" <<'PY'
import os, selectors, socket, statistics, sys, time

def proc_status(pid):
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            fields[key] = value.split()
    return int(fields["VmRSS"][0]) // 1024, int(fields["Threads"][0])

def health(addr):
    """Milliseconds for connect + request + whole answer on a fresh connection, and the status."""
    start = time.perf_counter()
    try:
        s = socket.create_connection(addr, timeout=10)
        s.sendall(b"GET /api/health-check HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
        s.close()
    except OSError:
        data = b""
    ms = (time.perf_counter() - start) * 1000
    status = int(data.split(b" ", 2)[1]) if data.startswith(b"HTTP/1.1 ") else 0
    return ms, status

def slow_heads(pid, port, total, hold):
    addr = ("127.0.0.1", port)
    rss0, threads0 = proc_status(pid)
    print(f"before: RSS {rss0} MiB, {threads0} threads")
    conns, failed = [], 0
    start = time.time()
    for i in range(total):
        try:
            s = socket.create_connection(addr, timeout=10)
            s.setblocking(False)
            s.send(b"GET /api/health-check HTTP/1.1\r\nHost: x\r\nX-Slow: ")
            conns.append(s)
        except OSError:
            failed += 1
    print(f"opened {len(conns)} connections with partial heads in {time.time() - start:.1f} s "
          f"({failed} failed)")
    samples, statuses = [], {}
    rss_peak, threads_peak = rss0, threads0
    next_byte = [time.time() + 3.0 * i / max(len(conns), 1) for i in range(len(conns))]
    lost = 0
    end = time.time() + hold
    last_report = time.time()
    while time.time() < end:
        now = time.time()
        for i, s in enumerate(conns):  # a byte every 3 s per connection, spread out
            if s is not None and next_byte[i] <= now:
                try:
                    s.send(b"a")
                except OSError:
                    conns[i] = None
                    lost += 1
                next_byte[i] = now + 3.0
        ms, status = health(addr)
        samples.append(ms)
        statuses[status] = statuses.get(status, 0) + 1
        rss, threads = proc_status(pid)
        rss_peak, threads_peak = max(rss_peak, rss), max(threads_peak, threads)
        if now - last_report >= 5:
            last_report = now
            print(f"  {int(hold - (end - now)):3d} s: health-check {ms:6.2f} ms ({status}), "
                  f"RSS {rss} MiB, {threads} threads")
        time.sleep(0.05)
    still_open = 0
    for s in conns:
        if s is None:
            continue
        try:
            data = s.recv(65536)
            if data == b"":
                lost += 1
            else:
                still_open += 1
        except BlockingIOError:
            still_open += 1
        except OSError:
            lost += 1
        s.close()
    samples.sort()
    p = lambda q: samples[min(len(samples) - 1, int(q * len(samples)))]
    print(f"health-check during the hold: {len(samples)} probes, statuses {statuses}, "
          f"p50 {p(0.5):.2f} ms, p99 {p(0.99):.2f} ms, max {samples[-1]:.2f} ms")
    print(f"slow connections: {still_open} still open at the end, {lost} closed by the server")
    print(f"service RSS: before {rss0} MiB, peak {rss_peak} MiB; threads: before {threads0}, "
          f"peak {threads_peak}")

def burst(port, total, limit_s):
    """Opens `total` connections at once, each sending one request; prints status counts."""
    addr = ("127.0.0.1", port)
    request = b"GET /api/health-check HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
    sel = selectors.DefaultSelector()
    state = {}
    counts = {"200": 0, "503": 0, "other": 0, "closed_without_answer": 0, "connect_failed": 0,
              "no_answer_in_time": 0}
    for _ in range(total):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        err = s.connect_ex(addr)
        if err not in (0, 115):  # EINPROGRESS
            counts["connect_failed"] += 1
            s.close()
            continue
        state[s.fileno()] = [s, False, b""]
        sel.register(s, selectors.EVENT_WRITE)
    deadline = time.time() + limit_s
    while state and time.time() < deadline:
        for key, events in sel.select(timeout=0.5):
            s, sent, got = state[key.fd]
            def finish(what):
                counts[what] += 1
                sel.unregister(s)
                del state[key.fd]
                s.close()
            if not sent:
                try:
                    s.send(request)
                except OSError:
                    finish("connect_failed")
                    continue
                state[key.fd][1] = True
                sel.modify(s, selectors.EVENT_READ)
                continue
            try:
                chunk = s.recv(4096)
            except OSError:
                chunk = b""
            got += chunk
            state[key.fd][2] = got
            if len(got) >= 12 and got.startswith(b"HTTP/1.1 "):
                code = got[9:12].decode()
                finish(code if code in ("200", "503") else "other")
            elif not chunk:
                finish("closed_without_answer")
    counts["no_answer_in_time"] += len(state)
    for s, _, _ in state.values():
        s.close()
    print(" ".join(f"{k}={v}" for k, v in counts.items()), flush=True)

if __name__ == "__main__":
    mode = sys.argv[1]
    if mode == "slow":
        slow_heads(int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]))
    else:
        burst(int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]))
PY

echo "== $slow connections holding partial heads, a byte every 3 s, for $hold s"
python3 "$work/clients.py" slow "$pid" "$port" "$slow" "$hold"
sleep 2

echo "== a burst of $burst connections, each with a whole request"
half=$((burst / 2))
read -r rss_before _ < <(awk '/VmRSS/ {print int($2/1024)}' /proc/$pid/status)
python3 "$work/clients.py" burst "$port" "$half" 60 >"$work/burst1" &
b1=$!
python3 "$work/clients.py" burst "$port" "$((burst - half))" 60 >"$work/burst2" &
b2=$!
wait "$b1" "$b2"
python3 - "$work/burst1" "$work/burst2" <<'PY'
import sys
total = {}
for path in sys.argv[1:]:
    for item in open(path).read().split():
        k, _, v = item.partition("=")
        total[k] = total.get(k, 0) + int(v)
print("burst: " + ", ".join(f"{k.replace('_', ' ')} {v}" for k, v in total.items()))
PY
awk '/VmRSS/ {print "service RSS after the burst: " int($2/1024) " MiB"}' /proc/$pid/status
echo "refusal log lines: $(grep -c "answered 503" "$work/service.log" || true)"
curl -s "http://127.0.0.1:$port/metrics_v2" | grep '^http_server_refusals_total' || true
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) CPUs"

if [[ ${SCENARIOS:-0} == 1 ]]; then
  bench_stop_service
  deadline=${DEADLINE:-60}
  scenario_hold=${SCENARIO_HOLD:-$((deadline + 15))}
  sizes=$(printf '{"one_byte": %d, "pipeliners": %d, "load_data": %d, "half_bodies": %d, "flood_hold": %d}' \
    "${ONE_BYTE:-60000}" "${PIPELINERS:-1100}" "${LOAD_DATA:-1100}" "${HALF_BODIES:-2000}" "${FLOOD_HOLD:-200}")
  rows_body="" load_body=""
  if [[ -f build/test-env/env.sh ]]; then
    # shellcheck disable=SC1091
    source build/test-env/env.sh
    fields=$(bench_connect_fields | tr -d '\n')
    rows_body="{\"connect_fields\":$fields,\"query_fields\":[{\"name\":\"sql\",\"value\":\"select 1\"}],\"limit\":1,\"offset\":0}"
    load_body="{\"connect_fields\":$fields,\"query_fields\":[{\"name\":\"sql\",\"value\":\"select x from generate_series(1, ${LOAD_ROWS:-200000}) x\"}],\"limit\":0,\"offset\":0}"
  fi
  export QUARRENDEL_PLUGIN_VERTICA_HTTP_HEADER_TIMEOUT=$deadline
  export QUARRENDEL_PLUGIN_VERTICA_HTTP_BODY_TIMEOUT=$deadline
  export QUARRENDEL_PLUGIN_VERTICA_HTTP_WRITE_TIMEOUT=$deadline
  placement=${PLACEMENT:-$( (($(nproc) >= 8)) && echo separate || echo shared)}
  service_cpus="" db_pids=()
  if [[ $placement == separate && -f build/test-env/pg.pid ]]; then
    cores=$(nproc)
    service_cpus="0-$((cores / 2 - 1))"
    db_cpus="$((cores / 2))-$((cores - 1))"
    for f in pg sim sim-tls; do
      [[ -f build/test-env/$f.pid ]] && db_pids+=("$(cat "build/test-env/$f.pid")")
    done
    # Sessions forked later inherit the postmaster's cores; all are given every core back at exit.
    for p in "${db_pids[@]}"; do taskset -a -p -c "$db_cpus" "$p" >/dev/null 2>&1 || true; done
    trap 'for p in "${db_pids[@]}"; do taskset -a -p -c "0-$(($(nproc) - 1))" "$p" >/dev/null 2>&1 || true; done; bench_stop_service; rm -rf "$work"' EXIT
    echo "== placement: service on cores $service_cpus, test database on cores $db_cpus"
  else
    echo "== placement: service and test database share all $(nproc) cores"
  fi
  echo "== hostile scenarios: deadlines $deadline s, each held $scenario_hold s, sizes $sizes"
  # A fresh service for each, so that its peak RSS is its own.
  for name in ${ONLY:-one-byte pipeliners load-data half-bodies flood}; do
    port=$(bench_free_port)
    bench_spill_config "$work/config.json" "$port" "$work"
    bench_start_service "$service" "$work/config.json" "$port"
    [[ -n $service_cpus ]] && taskset -a -p -c "$service_cpus" "$service_pid" >/dev/null
    python3 bench/http/hostile-scenarios.py "$service_pid" "$port" "$deadline" "$scenario_hold" \
      "$sizes" "$rows_body" "$load_body" "$name"
    bench_stop_service
  done
fi
