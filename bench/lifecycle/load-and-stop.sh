#!/usr/bin/env bash
# Stop under load: 32 concurrent load-data streams of 100,000 rows each (limit 10,000), with
# get-rows and aggregate requests running beside them, then SIGTERM to the service in the
# middle. Checks and prints:
#   - every stream ends with its final chunk, an error chunk, or a cut connection, never with
#     a cut chunk followed by more data;
#   - the service exits 0 within 30 s;
#   - no statement is left running in PostgreSQL (behind the test server);
#   - nothing is left in path.tmp_storage.
# Needs the test servers (scripts/test-env up) and the service binary. Bounded: about 40 s.
#   bench/lifecycle/load-and-stop.sh [build-dir]     (default build/release; STOP_AFTER seconds)
set -euo pipefail
cd "$(dirname "$0")/../.."
source bench/service.sh
bench_prepare "${1:-build/release}"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/spill"
port=$(bench_free_port)
cat >"$work/config.json" <<JSON
{"http": {"host": "127.0.0.1", "port": $port}, "log": {"path": "$work/service.log"},
 "path": {"tmp_storage": "$work/spill"}, "discovery": {"url": "http://127.0.0.1:1"}}
JSON

python3 - "$service" "$work" "$port" "${STOP_AFTER:-3}" <<'PY'
import json, os, signal, socket, subprocess, sys, threading, time

service, work, port, stop_after = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
env = os.environ
connect = [{"name": "host", "value": env["DV_TEST_VERTICA_HOST"]},
           {"name": "port", "value": env["DV_TEST_VERTICA_PORT"]},
           {"name": "database", "value": env["DV_TEST_VERTICA_DATABASE"]},
           {"name": "login", "value": env["DV_TEST_VERTICA_USER"]},
           {"name": "password", "value": env["DV_TEST_VERTICA_PASSWORD"]}]
table = "bench.million_rows"

proc = subprocess.Popen([service, "--config", f"{work}/config.json", "run"],
                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
for _ in range(200):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        break
    except OSError:
        time.sleep(0.05)

def post(path, body):
    data = json.dumps(body).encode()
    s = socket.create_connection(("127.0.0.1", port), timeout=60)
    s.sendall(b"POST " + path.encode() + b" HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
              b"Content-Type: application/json\r\nContent-Length: " + str(len(data)).encode() +
              b"\r\n\r\n" + data)
    return s

def read_all(s):
    """Everything until the peer closes; also whether it ended with a reset."""
    out, reset = b"", False
    while True:
        try:
            chunk = s.recv(1 << 20)
        except (ConnectionResetError, socket.timeout):
            reset = True
            break
        if not chunk:
            break
        out += chunk
    s.close()
    return out, reset

def dechunk(body):
    """HTTP chunked body -> (payload, whether the terminating chunk came)."""
    payload, at = b"", 0
    while True:
        end = body.find(b"\r\n", at)
        if end < 0:
            return payload, False
        size = int(body[at:end].split(b";")[0] or b"0", 16)
        if size == 0:
            return payload, True
        start = end + 2
        if len(body) < start + size:
            return payload + body[start:], False
        payload += body[start:start + size]
        at = start + size + 2

results, lock = [], threading.Lock()

def stream(i):
    s = post("/api/v1/load-data", {"connect_fields": connect, "limit": 10000,
             "query_fields": [{"name": "sql", "value": f"select * from {table} limit 100000"}]})
    raw, reset = read_all(s)
    head, _, body = raw.partition(b"\r\n\r\n")
    payload, terminated = dechunk(body)
    decoder, objects, at, text = json.JSONDecoder(), [], 0, payload.decode("utf-8", "replace")
    broken = None
    while at < len(text):
        try:
            obj, end = decoder.raw_decode(text, at)
        except json.JSONDecodeError:
            broken = at
            break
        objects.append(obj)
        at = end
    rows = sum(len(o.get("data") or []) for o in objects)
    if broken is not None and terminated:
        outcome = "VIOLATION: a cut chunk in a finished answer"
    elif objects and objects[-1].get("complete") and broken is None:
        outcome = "final chunk" if terminated else "VIOLATION: final chunk without the end"
    elif objects and objects[-1].get("error") and broken is None:
        outcome = "error chunk"
    elif not terminated:
        outcome = "cut connection"
    else:
        outcome = "VIOLATION: ended without a final or error chunk"
    with lock:
        results.append((outcome, rows, len(objects)))

side = {"get-rows": {}, "aggregate": {}}
stopping = threading.Event()

def side_traffic(kind):
    while not stopping.is_set():
        if kind == "get-rows":
            body = {"connect_fields": connect, "limit": 100, "offset": 1000,
                    "query_fields": [{"name": "table", "value": table}]}
        else:
            body = {"connect_fields": connect, "rule_group": [
                {"table_name": ["bench", "million_rows"],
                 "column": [{"name": "qty", "as": "q"}, {"name": "amount", "as": "total", "fun": "SUM"}],
                 "group": ["qty"]}]}
        try:
            raw, _ = read_all(post("/api/v1/" + kind, body))
            status = raw[9:12].decode() if raw.startswith(b"HTTP/1.1 ") else "cut"
        except OSError:
            status = "refused"
        with lock:
            side[kind][status] = side[kind].get(status, 0) + 1
        if status == "refused":
            time.sleep(0.05)

threads = [threading.Thread(target=stream, args=(i,)) for i in range(32)]
threads += [threading.Thread(target=side_traffic, args=("get-rows",)) for _ in range(4)]
threads += [threading.Thread(target=side_traffic, args=("aggregate",)) for _ in range(2)]
for t in threads:
    t.start()
time.sleep(stop_after)
sent = time.time()
proc.send_signal(signal.SIGTERM)
try:
    code = proc.wait(timeout=40)
except subprocess.TimeoutExpired:
    proc.kill()
    code = "killed after 40 s"
exit_seconds = time.time() - sent
stopping.set()
for t in threads:
    t.join(timeout=60)

def running_statements():
    out = subprocess.run(["psql", env["DV_TEST_PG_CONNINFO"], "-X", "-A", "-t", "-c",
                          "select count(*) from pg_stat_activity where state = 'active' "
                          "and pid <> pg_backend_pid() and backend_type = 'client backend'"],
                         capture_output=True, text=True)
    return out.stdout.strip() or out.stderr.strip()

running_now = running_statements()
time.sleep(1)
running_later = running_statements()
left = os.listdir(f"{work}/spill")

outcomes = {}
for outcome, rows, chunks in results:
    outcomes[outcome] = outcomes.get(outcome, 0) + 1
print(f"streams: {len(results)} of 32 ended: {outcomes}")
print(f"rows received per stream: min {min(r for _, r, _ in results)}, "
      f"max {max(r for _, r, _ in results)}")
print(f"side traffic by status: get-rows {side['get-rows']}, aggregate {side['aggregate']}")
print(f"SIGTERM after {stop_after:.1f} s: exit code {code} after {exit_seconds:.2f} s")
print(f"statements running in PostgreSQL: at exit {running_now}, 1 s later {running_later}")
print(f"names left in path.tmp_storage: {len(left)}")
ok = (len(results) == 32 and not any(o.startswith("VIOLATION") for o in outcomes)
      and code == 0 and exit_seconds <= 30 and running_later == "0" and not left)
print("load-and-stop:", "PASS" if ok else "FAIL")
sys.exit(0 if ok else 1)
PY
