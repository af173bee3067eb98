#!/usr/bin/env bash
# Many idle connections against the service: 10,000 loopback connections are opened (half of
# them after one request, half never sending anything) and held for a while, as a client
# that leaks connections or a slow flood would. Meanwhile /api/health-check is asked on a
# fresh connection every few hundred connections and every second afterwards.
#
#   bench/http/idle-connections.sh [build-dir]    (default build/release; CONNECTIONS, HOLD)
#
# Prints the health-check latencies, the service's RSS and thread count over the run, and
# what became of the idle connections (still open, closed by the server to make room,
# answered 503). Bounded: about HOLD + 20 seconds.
set -euo pipefail
cd "$(dirname "$0")/../.."

build=${1:-build/release}
connections=${CONNECTIONS:-10000}
hold=${HOLD:-10}
service=$build/src/cmd/database-vertica
[[ -x $service ]] || { echo "bench: $service is missing (build database-vertica)" >&2; exit 2; }

# The client holds every connection itself.
ulimit -n "$(ulimit -Hn)"
if (($(ulimit -n) < connections + 100)); then
  echo "bench: the descriptor limit $(ulimit -n) is below $connections connections" >&2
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

python3 - "$pid" "$port" "$connections" "$hold" <<'PY'
import socket, sys, time, statistics

pid, port, total, hold = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
addr = ("127.0.0.1", port)

def proc_status():
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            fields[key] = value.split()
    return int(fields["VmRSS"][0]) // 1024, int(fields["Threads"][0])

def health():
    """Milliseconds for connect + request + whole answer on a fresh connection, and the status."""
    start = time.perf_counter()
    s = socket.create_connection(addr, timeout=10)
    s.sendall(b"GET /api/health-check HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    data = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    s.close()
    ms = (time.perf_counter() - start) * 1000
    status = int(data.split(b" ", 2)[1]) if data.startswith(b"HTTP/1.1 ") else 0
    return ms, status

rss0, threads0 = proc_status()
print(f"before: RSS {rss0} MiB, {threads0} threads")
samples, statuses, rss_peak, threads_peak = [], {}, rss0, threads0

def probe():
    global rss_peak, threads_peak
    ms, status = health()
    samples.append(ms)
    statuses[status] = statuses.get(status, 0) + 1
    rss, threads = proc_status()
    rss_peak, threads_peak = max(rss_peak, rss), max(threads_peak, threads)
    return ms, status, rss, threads

conns = []
request = b"GET /api/health-check HTTP/1.1\r\nHost: x\r\n\r\n"
start = time.time()
refused_connect = 0
for i in range(total):
    try:
        s = socket.create_connection(addr, timeout=10)
    except OSError:
        refused_connect += 1
        continue
    s.setblocking(False)
    if i % 2 == 0:
        s.send(request)  # one request, then idle on a keep-alive connection
    conns.append(s)
    if (i + 1) % 1000 == 0:
        ms, status, rss, threads = probe()
        print(f"{i + 1:6d} opened: health-check {ms:7.2f} ms ({status}), RSS {rss} MiB, {threads} threads")
opened = time.time() - start
print(f"opened {len(conns)} connections in {opened:.1f} s ({refused_connect} connects failed)")

for second in range(hold):
    time.sleep(1)
    ms, status, rss, threads = probe()
    print(f"held {second + 1:3d} s: health-check {ms:7.2f} ms ({status}), RSS {rss} MiB, {threads} threads")

# What became of each idle connection.
import select
open_, closed, got503, got200 = 0, 0, 0, 0
for s in conns:
    data, ended = b"", False
    while True:
        try:
            chunk = s.recv(65536)
        except BlockingIOError:
            break
        except OSError:
            ended = True
            break
        if not chunk:
            ended = True
            break
        data += chunk
    if b"HTTP/1.1 503" in data:
        got503 += 1
    elif b"HTTP/1.1 200" in data:
        got200 += 1
    if ended:
        closed += 1
    else:
        open_ += 1
    s.close()
print(f"connections: {open_} still open, {closed} closed by the server, "
      f"{got503} answered 503, {got200} answered 200 before going idle")
time.sleep(1)
rss_end, threads_end = proc_status()
samples.sort()
print(f"health-check on a fresh connection: {len(samples)} probes, statuses {statuses}, "
      f"median {statistics.median(samples):.2f} ms, max {samples[-1]:.2f} ms")
print(f"load average during the run: {open('/proc/loadavg').read().split()[0]} on {__import__('os').cpu_count()} CPUs")
print(f"service RSS: before {rss0} MiB, peak {rss_peak} MiB, after closing {rss_end} MiB; "
      f"threads: before {threads0}, peak {threads_peak}, after {threads_end}")
PY
