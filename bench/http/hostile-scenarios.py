"""Hostile-client scenarios against a running service (see hostile-clients.sh).

Each scenario holds what a client can hold (connections, handler threads, buffered bodies,
descriptors) and meanwhile probes /api/health-check on fresh connections 20 times a second, and,
when the database is configured, a small get-rows once a second. Prints one line per scenario:
health-check p50/p99/max and statuses, whether get-rows was answered throughout after the first
deadline, peak RSS, and the database sessions at the peak and at the end.
"""
import json, os, socket, subprocess, sys, threading, time

def rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) // 1024
    return 0

def db_sessions():
    """Sessions open at the test database (PostgreSQL behind the simulator), or -1."""
    dsn = os.environ.get("DV_TEST_PG_CONNINFO")
    if not dsn:
        return -1
    try:
        out = subprocess.run(["psql", dsn, "-Atc",
                              "select count(*) from pg_stat_activity where backend_type = 'client backend'"],
                             capture_output=True, text=True, timeout=5)
        return int(out.stdout.strip()) - 1  # less this query's own session
    except Exception:
        return -1

def request(addr, raw, timeout=10):
    start = time.perf_counter()
    data = b""
    try:
        s = socket.create_connection(addr, timeout=timeout)
        s.sendall(raw)
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
        s.close()
    except OSError:
        pass
    status = int(data.split(b" ", 2)[1]) if data.startswith(b"HTTP/1.1 ") else 0
    return (time.perf_counter() - start) * 1000, status

HEALTH = b"GET /api/health-check HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"

class Probes:
    def __init__(self, pid, addr, rows_body):
        self.pid, self.addr, self.rows_body = pid, addr, rows_body
        self.samples, self.statuses, self.rows = [], {}, []
        self.rss_peak, self.sessions_peak = 0, -1
        self.stop = False
        self.threads = [threading.Thread(target=self.health), threading.Thread(target=self.watch)]
        if rows_body:
            self.threads.append(threading.Thread(target=self.get_rows))
        for t in self.threads:
            t.start()

    def health(self):
        while not self.stop:
            ms, status = request(self.addr, HEALTH, timeout=5)
            self.samples.append(ms)
            self.statuses[status] = self.statuses.get(status, 0) + 1
            time.sleep(0.05)

    def get_rows(self):
        body = self.rows_body.encode()
        raw = (b"POST /api/v1/get-rows HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
               b"Content-Type: application/json\r\nContent-Length: " + str(len(body)).encode() +
               b"\r\n\r\n" + body)
        while not self.stop:
            self.rows.append((time.time(), request(self.addr, raw, timeout=5)[1]))
            time.sleep(1)

    def watch(self):
        while not self.stop:
            self.rss_peak = max(self.rss_peak, rss_mib(self.pid))
            self.sessions_peak = max(self.sessions_peak, db_sessions())
            time.sleep(0.5)

    def report(self, name, rows_after):
        self.stop = True
        for t in self.threads:
            t.join()
        s = sorted(self.samples) or [0]
        p = lambda q: s[min(len(s) - 1, int(q * len(s)))]
        rows = "n/a"
        if self.rows_body:
            later = [st for (t, st) in self.rows if t >= rows_after]
            rows = f"{sum(1 for st in later if st == 200)}/{len(later)} answered 200"
        print(f"{name}: health-check p50 {p(0.5):.1f} ms p99 {p(0.99):.1f} ms max {s[-1]:.1f} ms "
              f"statuses {self.statuses}; get-rows after the first deadline: {rows}; "
              f"peak RSS {self.rss_peak} MiB; DB sessions peak {self.sessions_peak}", flush=True)

def open_many(addr, n, first_bytes, rcvbuf=0):
    conns = []
    for _ in range(n):
        try:
            s = socket.socket()
            if rcvbuf:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
            s.settimeout(5)
            s.connect(addr)
            s.setblocking(False)
            if first_bytes:
                try:
                    s.send(first_bytes)
                except BlockingIOError:
                    pass
            conns.append(s)
        except OSError:
            break
    return conns

def scenario(name, pid, addr, rows_body, deadline, hold, setup):
    base_sessions = db_sessions()
    probes = Probes(pid, addr, rows_body)
    start = time.time()
    held = setup()
    time.sleep(max(0, hold - (time.time() - start)))
    probes.report(f"{name} ({len(held)} clients)", start + deadline + 2)
    for s in held:
        s.close()
    time.sleep(2)
    print(f"  DB sessions: before {base_sessions}, after {db_sessions()}", flush=True)

def main():
    pid, port, deadline, hold = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    sizes = json.loads(sys.argv[5])
    rows_body = sys.argv[6] if len(sys.argv) > 6 else ""
    load_body = sys.argv[7] if len(sys.argv) > 7 else ""
    only = sys.argv[8] if len(sys.argv) > 8 else ""
    addr = ("127.0.0.1", port)
    run = lambda name: not only or only == name

    if run("one-byte"):
        scenario("one-byte connections", pid, addr, rows_body, deadline, hold,
                 lambda: open_many(addr, sizes["one_byte"], b"G"))

    def pipeliners():
        pipeline = b"GET /swagger/doc.json HTTP/1.1\r\nHost: x\r\n\r\n" * 150
        conns = open_many(addr, sizes["pipeliners"], b"", rcvbuf=4096)
        for s in conns:
            try:
                s.send(pipeline)
            except OSError:
                pass
        return conns
    if run("pipeliners"):
        scenario("non-reading pipeliners", pid, addr, rows_body, deadline, hold, pipeliners)

    if load_body and run("load-data"):
        def loaders():
            body = load_body.encode()
            raw = (b"POST /api/v1/load-data HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                   b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)
            conns = open_many(addr, sizes["load_data"], b"", rcvbuf=4096)
            for s in conns:
                try:
                    s.send(raw)
                except OSError:
                    pass
            return conns
        scenario("non-reading load-data", pid, addr, rows_body, deadline, hold, loaders)

    def half_bodies():
        size = 8 << 20
        head = (b"POST /api/v1/get-rows HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                b"Content-Length: " + str(size).encode() + b"\r\n\r\n")
        conns = open_many(addr, sizes["half_bodies"], head)
        chunk = b" " * 65536
        left = {s: size - 1 for s in conns}
        until = time.time() + 20
        while left and time.time() < until:  # as much of each body as the server takes
            for s in list(left):
                try:
                    n = s.send(chunk[: min(len(chunk), left[s])])
                    left[s] -= n
                    if left[s] == 0:
                        del left[s]
                except BlockingIOError:
                    pass
                except OSError:
                    del left[s]
            time.sleep(0.01)
        return conns
    if run("half-bodies"):
        scenario("half-sent 8 MiB bodies", pid, addr, rows_body, deadline, hold, half_bodies)

    def flood():
        held = open_many(addr, sizes["flood_hold"], b"G")
        stop = time.time() + min(hold, 30)
        refused = 0
        while time.time() < stop:
            for s in open_many(addr, 200, HEALTH):
                refused += 1
                s.close()
        print(f"  flood: {refused} connections opened and dropped", flush=True)
        return held
    if run("flood"):
        scenario("refused-connection flood", pid, addr, rows_body, deadline, hold, flood)

main()
