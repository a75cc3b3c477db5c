#!/usr/bin/python3
"""Measures the helper side by side with its peers on this machine and writes
the table to docs/benchmarks.md.

Called by bench/run.sh, which installs the tools and builds the helper. Every
figure is the median of several runs; every ratio compares figures taken in
the same run. It prints figures and never fails on a figure: it stops only
when a measurement cannot be taken honestly (a port held by someone else, a
reply that differs from the peer's, a lost line)."""

import argparse
import datetime
import http.client
import json
import os
import platform
import re
import select
import shlex
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HOST = "127.0.0.1"
OUR_PORT = 47890
NGINX_H1_PORT = 47990
NGINX_H2_PORT = 47991

RING_LINES = 100
RING_LINE_BYTES = 100
FLOOD_LINE_BYTES = 80
START_FILE_MIB = 256
IDLE_CONNECTIONS = 1000
LOGS_REQUESTS = 10_000

ROOT = Path(__file__).resolve().parent.parent


class BenchError(Exception):
    """A measurement that cannot be taken honestly."""


# ---- small helpers -----------------------------------------------------------

def log(*parts):
    print("[bench]", *parts, file=sys.stderr, flush=True)


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, capture_output=True, text=True, **kw).stdout


def first_line(cmd):
    try:
        out = subprocess.run(cmd, capture_output=True, text=True, timeout=20)
        text = (out.stdout or out.stderr).strip()
        return text.splitlines()[0] if text else "?"
    except (OSError, subprocess.TimeoutExpired):
        return "?"


def median(values):
    return statistics.median(values) if values else float("nan")


def port_listening(port):
    try:
        with socket.create_connection((HOST, port), timeout=1):
            return True
    except OSError:
        return False


def wait_port_free(port, limit_s=900):
    """Other engineers' tests use 47890 too: wait for them, never kill them."""
    deadline = time.monotonic() + limit_s
    told = 0.0
    while port_listening(port):
        if time.monotonic() > deadline:
            raise BenchError(f"port {port} stayed busy for {limit_s} s")
        if time.monotonic() - told > 30:
            log(f"port {port} is in use by another process; waiting")
            told = time.monotonic()
        time.sleep(1)


def server_time_waits(port):
    """TCP connections in TIME_WAIT whose local end is 127.0.0.1:`port`."""
    local = f"0100007F:{port:04X}"
    count = 0
    with open("/proc/net/tcp") as f:
        next(f)
        for line in f:
            fields = line.split()
            if fields[1] == local and fields[3] == "06":
                count += 1
    return count


def wait_bindable(port, limit_s=900):
    """The helper binds without an address-reuse option, so a connection that
    it closed first keeps the port unbindable for the TIME_WAIT period."""
    wait_port_free(port)
    deadline = time.monotonic() + limit_s
    told = False
    while server_time_waits(port):
        if time.monotonic() > deadline:
            raise BenchError(f"port {port} kept TIME_WAIT connections for {limit_s} s")
        if not told:
            log(f"waiting for {server_time_waits(port)} TIME_WAIT connections on {port} to expire")
            told = True
        time.sleep(1)


def listening_inode(port):
    """The socket inode of the listener on 127.0.0.1:`port`, or None."""
    local = f"0100007F:{port:04X}"
    with open("/proc/net/tcp") as f:
        next(f)
        for line in f:
            fields = line.split()
            if fields[1] == local and fields[3] == "0A":
                return fields[9]
    return None


def holds_listener(pid, port):
    """Whether process `pid` holds the listener: other engineers' helpers use
    the same port, and a figure taken from theirs would be worthless."""
    inode = listening_inode(port)
    if inode is None:
        return False
    want = f"socket:[{inode}]"
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                if os.readlink(f"/proc/{pid}/fd/{fd}") == want:
                    return True
            except OSError:
                pass
    except OSError:
        pass
    return False


def wait_port_open(port, proc, limit_s=10, stderr_path=None):
    deadline = time.monotonic() + limit_s
    while not port_listening(port):
        if proc.poll() is not None:
            said = Path(stderr_path).read_text(errors="replace").strip() if stderr_path else ""
            raise BenchError(f"process {proc.args[0]} ended with {proc.returncode} before listening"
                             + (f": {said[-500:]}" if said else ""))
        if time.monotonic() > deadline:
            raise BenchError(f"nothing listens on {port} after {limit_s} s")
        time.sleep(0.01)


def status_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def pss_kib(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def cpu_seconds(pids):
    """User plus system time that the processes `pids` have used so far."""
    ticks = 0
    for pid in pids:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        ticks += int(fields[11]) + int(fields[12])  # utime, stime
    return ticks / os.sysconf("SC_CLK_TCK")


def child_pids(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(p) for p in f.read().split()]
    except OSError:
        return []


def fmt_int(x):
    return f"{x:,.0f}"


def fmt_ms(us):
    return f"{us / 1000:.2f} ms"


def fmt_ratio(x):
    return f"{x:.2f}×" if x == x else "n/a"


# ---- HTTP/1.1 client over one keep-alive connection ---------------------------

class Client:
    def __init__(self, port=OUR_PORT, timeout=30):
        self.conn = http.client.HTTPConnection(HOST, port, timeout=timeout)

    def request(self, method, path, body=None, headers=None):
        self.conn.request(method, path, body=body, headers=headers or {})
        reply = self.conn.getresponse()
        data = reply.read()
        return reply.status, {k.lower(): v for k, v in reply.getheaders()}, data

    def get(self, path):
        return self.request("GET", path)

    def start(self, path, arg):
        body = json.dumps({"path": str(path), "arg": arg}).encode()
        return self.request("POST", "/start", body, {"Content-Type": "application/json"})

    def stop(self):
        return self.request("POST", "/stop")

    def close(self):
        self.conn.close()


def read_http_reply(sock):
    """One HTTP/1.1 reply with a content-length from a raw socket."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise BenchError("connection closed before a reply")
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    m = re.search(rb"(?im)^content-length:\s*(\d+)", head)
    if not m:
        raise BenchError("reply without content-length")
    want = int(m.group(1))
    while len(rest) < want:
        chunk = sock.recv(65536)
        if not chunk:
            raise BenchError("connection closed inside a reply")
        rest += chunk
    return head, rest[:want]


# ---- the processes under test -----------------------------------------------

class Helper:
    def __init__(self, exe, workdir):
        self.exe = exe
        self.stderr_path = Path(workdir) / "helper.stderr"
        self.proc = None

    def start(self):
        wait_bindable(OUR_PORT)
        # The core inherits the helper's standard output: keep it quiet.
        with open(self.stderr_path, "ab") as stderr:
            self.proc = subprocess.Popen([str(self.exe)], stdin=subprocess.DEVNULL,
                                         stdout=subprocess.DEVNULL, stderr=stderr)
        wait_port_open(OUR_PORT, self.proc, stderr_path=self.stderr_path)
        self.check_listener()
        c = Client()
        status, _, body = c.get("/ping")
        c.close()
        if self.proc.poll() is not None:
            raise BenchError("the port answered, but our helper had ended: another helper holds it")
        if status != 200 or not re.fullmatch(rb"[0-9a-f]{64}", body):
            raise BenchError(f"GET /ping gave {status} {body[:80]!r}")
        self.digest = body.decode()
        return self

    @property
    def pid(self):
        return self.proc.pid

    def check_listener(self):
        deadline = time.monotonic() + 10
        while not holds_listener(self.pid, OUR_PORT):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                said = self.stderr_path.read_text(errors="replace").strip()[-300:]
                raise BenchError(f"another process holds 127.0.0.1:{OUR_PORT}, not our helper {said}")
            time.sleep(0.01)

    def pids(self):
        return [self.proc.pid]

    def rss_kib(self):
        return status_kib(self.pid, "VmRSS")

    def pss_kib(self):
        return pss_kib(self.pid)

    def threads(self):
        return len(os.listdir(f"/proc/{self.pid}/task"))

    def end(self):
        if not self.proc or self.proc.poll() is not None:
            return
        try:
            c = Client(timeout=10)
            c.stop()  # a running core outlives the helper: stop it first
            c.close()
        except OSError:
            pass
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def nginx_quote(text):
    """A double-quoted nginx token, line feeds written as the escape \\n. The
    bodies here are plain ASCII; `$` would start a variable, so it may not
    appear, nor may characters that would need escapes of their own."""
    if "$" in text or '"' in text or "\\" in text:
        raise BenchError("the nginx body would need escapes this harness does not write")
    return '"' + text.replace("\n", "\\n") + '"'


class Nginx:
    # nginx reads one configuration token into a 4 KiB buffer: the 10 KB
    # /logs body is therefore assembled from several variables.
    CHUNK = 3000

    def __init__(self, workdir, workers):
        self.prefix = Path(workdir) / "nginx"
        self.workers = workers
        self.proc = None

    def config(self, ping_body, logs_body):
        chunks = [logs_body[i:i + self.CHUNK] for i in range(0, len(logs_body), self.CHUNK)]
        sets = "\n".join(f"            set $logs{i} {nginx_quote(c)};" for i, c in enumerate(chunks))
        joined = "".join(f"$logs{i}" for i in range(len(chunks)))
        user = "user root;" if os.geteuid() == 0 else ""
        p = self.prefix
        return f"""# Written by bench/bench.py: the peer of the helper's two GET routes.
{user}
worker_processes {self.workers};
pid {p}/nginx.pid;
error_log {p}/error.log warn;
worker_rlimit_nofile 8192;
events {{
    worker_connections 4096;
}}
http {{
    access_log off;
    server_tokens off;
    keepalive_requests 1000000;
    keepalive_timeout 300s;
    client_body_temp_path {p}/client_body;
    proxy_temp_path {p}/proxy;
    fastcgi_temp_path {p}/fastcgi;
    uwsgi_temp_path {p}/uwsgi;
    scgi_temp_path {p}/scgi;
    default_type text/plain;
    server {{
        listen {HOST}:{NGINX_H1_PORT};
        listen {HOST}:{NGINX_H2_PORT} http2;
        location = /ping {{
            charset utf-8;
            return 200 {nginx_quote(ping_body)};
        }}
        location = /logs {{
{sets}
            return 200 "{joined}";
        }}
    }}
}}
"""

    def start(self, ping_body, logs_body):
        for port in (NGINX_H1_PORT, NGINX_H2_PORT):
            wait_port_free(port, limit_s=60)
        self.prefix.mkdir(parents=True, exist_ok=True)
        self.conf = self.prefix / "nginx.conf"
        self.conf.write_text(self.config(ping_body, logs_body))
        self.command = ["nginx", "-p", str(self.prefix), "-c", str(self.conf), "-g", "daemon off;"]
        with open(self.prefix / "stderr", "ab") as stderr:
            self.proc = subprocess.Popen(self.command, stdin=subprocess.DEVNULL,
                                         stdout=subprocess.DEVNULL, stderr=stderr)
        wait_port_open(NGINX_H1_PORT, self.proc)
        wait_port_open(NGINX_H2_PORT, self.proc)
        deadline = time.monotonic() + 10
        while len(child_pids(self.proc.pid)) < self.workers and time.monotonic() < deadline:
            time.sleep(0.01)
        return self

    def pids(self):
        return [self.proc.pid] + child_pids(self.proc.pid)

    def rss_kib(self):
        return sum(status_kib(p, "VmRSS") for p in self.pids())

    def pss_kib(self):
        return sum(pss_kib(p) for p in self.pids())

    def end(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


# ---- the fixture core's commands ---------------------------------------------

class CoreCommands:
    """The scripts that make the fixture core (tests/fixtures/core.cpp) write
    what a measurement needs. Every script ends with a marker line of its own
    run, so that a poll of /logs can tell this run's lines from older ones."""

    def __init__(self, core):
        self.core = core
        self.runs = 0

    @staticmethod
    def ring_line(i):
        head = f"ring line {i:03d} "
        return head + "y" * (RING_LINE_BYTES - len(head))

    def ring_lines(self):
        return [self.ring_line(i) for i in range(1, RING_LINES + 1)]

    def ring_arg(self):
        return ",".join("say:" + line for line in self.ring_lines())

    def next_marker(self, what):
        self.runs += 1
        return f"end of {what} {self.runs}"

    @staticmethod
    def flood_arg(lines, length, marker):
        return f"flood:{lines}:{length},say:{marker}"

    @staticmethod
    def numbered_arg(lines, marker):
        return f"lines:{lines},say:{marker}"


def logs_body(lines):
    return "\n".join(line + "\n" for line in lines)


def logs_entries(body):
    """The entries of a /logs body, without their line feeds."""
    if not body:
        return []
    if not body.endswith("\n"):
        raise BenchError("a /logs body that does not end in a line feed")
    return body[:-1].split("\n\n")


def fill_ring(client, commands):
    want = logs_body(commands.ring_lines())
    status, _, reply = client.start(commands.core, commands.ring_arg())
    if status != 200 or reply:
        raise BenchError(f"starting the ring-filling core gave {status} {reply[:200]!r}")
    deadline = time.monotonic() + 20
    while True:
        _, _, body = client.get("/logs")
        if body.decode() == want:
            return want
        if time.monotonic() > deadline:
            raise BenchError("the ring did not fill with the expected 100 lines")
        time.sleep(0.02)


# ---- the load generators -------------------------------------------------------

class Commands:
    """The exact command lines used, for the report."""

    def __init__(self):
        self.seen = []

    def note(self, argv_or_text):
        text = argv_or_text if isinstance(argv_or_text, str) else shlex.join(map(str, argv_or_text))
        if text not in self.seen:
            self.seen.append(text)


def run_wrk(cmds, port, path, duration, connections):
    argv = ["wrk", "-t1", f"-c{connections}", f"-d{duration}s", "--latency",
            "-s", str(ROOT / "bench" / "wrk_report.lua"), f"http://{HOST}:{port}{path}"]
    cmds.note(argv)
    out = run(argv, timeout=duration + 60)
    m = re.search(r"^BENCH (.*)$", out, re.M)
    if not m:
        raise BenchError(f"wrk printed no summary:\n{out}")
    fields = {k: int(v) for k, v in (kv.split("=") for kv in m.group(1).split())}
    errors = sum(fields[k] for k in ("connect", "read", "write", "status", "timeout"))
    return {
        "rps": fields["requests"] / (fields["duration_us"] / 1e6),
        "p50_us": fields["p50_us"],
        "p99_us": fields["p99_us"],
        "errors": errors,
        "requests": fields["requests"],
    }


def run_h2load(cmds, port, path, count, connections, streams, h1=False):
    # Bounded by count: h2load's timed mode mixes its warm-up into the counts.
    argv = ["h2load", "-t1", "-c", str(connections)]
    argv += ["--h1"] if h1 else ["-m", str(streams)]
    argv += ["-n", str(count), f"http://{HOST}:{port}{path}"]
    cmds.note(argv)
    out = run(argv, timeout=600)
    m = re.search(r"finished in ([\d.]+)(m?s), ([\d.]+) req/s", out)
    r = re.search(r"requests: (\d+) total, (\d+) started, (\d+) done, (\d+) succeeded, (\d+) failed, "
                  r"(\d+) errored, (\d+) timeout", out)
    codes = re.search(r"status codes: (\d+) 2xx", out)
    if not (m and r and codes):
        raise BenchError(f"h2load printed no summary:\n{out}")
    mean = re.search(r"time for request:\s+\S+\s+\S+\s+([\d.]+)(us|ms|s)", out)
    mean_us = float("nan")
    if mean:
        mean_us = float(mean.group(1)) * {"us": 1, "ms": 1000, "s": 1e6}[mean.group(2)]
    done = int(r.group(3))
    ok_2xx = int(codes.group(1))
    return {
        "rps": float(m.group(3)),
        "mean_us": mean_us,
        "requests": done,
        "errors": done - ok_2xx + int(r.group(5)) + int(r.group(6)) + int(r.group(7)),
    }


# ---- the measurements ------------------------------------------------------------

def same_replies(ping_body, logs_want):
    """Both servers must give the same bodies, or the comparison is void."""
    for port, name in ((OUR_PORT, "ours"), (NGINX_H1_PORT, "nginx")):
        c = Client(port)
        s1, h1, b1 = c.get("/ping")
        s2, h2, b2 = c.get("/logs")
        c.close()
        if (s1, b1.decode()) != (200, ping_body) or (s2, b2.decode()) != (200, logs_want):
            raise BenchError(f"{name} does not give the expected /ping and /logs bodies")
        log(f"{name}: /ping {h1.get('content-type')}, /logs {h2.get('content-type')} "
            f"{len(b2)} bytes")


def measure_http(cmds, servers, runs, duration, connections, streams, h2_requests):
    """Interleaved runs, so that drift in the machine's load hits both sides."""
    results = {}
    for proto in ("h1", "h2c"):
        for path in ("/ping", "/logs"):
            for who in ("ours", "nginx"):
                results[(proto, path, who)] = []
    for i in range(runs):
        for proto in ("h1", "h2c"):
            for path in ("/ping", "/logs"):
                for who in ("ours", "nginx") if i % 2 == 0 else ("nginx", "ours"):
                    pids = servers[who].pids()
                    cpu_before = cpu_seconds(pids)
                    if proto == "h1":
                        port = OUR_PORT if who == "ours" else NGINX_H1_PORT
                        r = run_wrk(cmds, port, path, duration, connections)
                    else:
                        port = OUR_PORT if who == "ours" else NGINX_H2_PORT
                        r = run_h2load(cmds, port, path, h2_requests, connections // 4 or 1, streams)
                    # Server CPU per request: it shows where the time goes,
                    # whatever share of the processors the load generator took.
                    r["cpu_us"] = (cpu_seconds(pids) - cpu_before) * 1e6 / max(1, r["requests"])
                    log(f"run {i + 1}/{runs} {proto} {path} {who}: {fmt_int(r['rps'])} req/s,"
                        f" errors {r['errors']}")
                    results[(proto, path, who)].append(r)
    return results


def make_big_file(path, mib):
    chunk = 1 << 20
    with open(path, "wb") as f:
        for _ in range(mib):
            f.write(os.urandom(chunk))


def measure_start_cost(cmds, helper_digest, workdir, runs):
    big = Path(workdir) / f"refused-{START_FILE_MIB}MiB.bin"
    make_big_file(big, START_FILE_MIB)
    with open(big, "rb") as f:  # into the page cache, for every contender alike
        while f.read(1 << 24):
            pass
    sha = run(["sha256sum", str(big)]).split()[0]
    ours = []
    c = Client(timeout=120)
    for i in range(runs):
        body = json.dumps({"path": str(big), "arg": "x"}).encode()
        t0 = time.perf_counter()
        status, _, reply = c.request("POST", "/start", body, {"Content-Type": "application/json"})
        ours.append(time.perf_counter() - t0)
        want = ("The SHA256 hash of the program requesting execution is: " + sha +
                ". The helper program only allows execution of applications with the SHA256 hash: " +
                helper_digest + ".")
        if status != 200 or reply.decode() != want:
            raise BenchError(f"POST /start of the big file gave {status} {reply[:300]!r}")
    c.close()
    cmds.note(f"POST /start {{\"path\": \"<{START_FILE_MIB} MiB file>\", \"arg\": \"x\"}}"
              " over one keep-alive connection, timed from request to reply")
    out_json = Path(workdir) / "hyperfine.json"
    argv = ["hyperfine", "-N", "--warmup", "1", "--runs", str(runs), "--export-json", str(out_json),
            f"openssl dgst -sha256 {big}", f"sha256sum {big}"]
    cmds.note(argv)
    run(argv, timeout=600)
    hf = json.loads(out_json.read_text())["results"]
    big.unlink()
    return {
        "ours_s": ours,
        "openssl_s": hf[0]["times"],
        "sha256sum_s": hf[1]["times"],
    }


class Window:
    """Checks every /logs snapshot taken while a capture run drains.

    The entries after the last marker of an earlier run belong to this run;
    they must be whole data lines, in order, and this run's marker may only
    follow the last of them. A line that the capture cut, merged or dropped
    shows as a malformed entry or a gap in the numbers."""

    def __init__(self, kind, lines, marker, earlier):
        self.kind, self.lines, self.marker = kind, lines, marker
        # The non-data entries that the ring held before this run.
        self.earlier = {e for e in earlier if not self.is_data(e)}
        self.checked = 0

    def is_data(self, entry):
        if self.kind == "flood":
            return entry == "x" * FLOOD_LINE_BYTES
        return entry.isdigit()

    def check(self, entries):
        """True once this run's marker is the newest entry."""
        self.checked += 1
        boundary = -1
        for i, e in enumerate(entries):
            if self.is_data(e) or e == self.marker:
                continue
            if e not in self.earlier:
                raise BenchError(f"a malformed entry in a /logs snapshot: {e[:200]!r}")
            boundary = i
        mine = entries[boundary + 1:]
        done = bool(mine) and mine[-1] == self.marker
        data = mine[:-1] if done else mine
        if self.marker in data:
            raise BenchError("the end marker is not the newest entry")
        if self.kind == "lines" and data:
            numbers = [int(e) for e in data]
            first = 1 if boundary >= 0 else numbers[0]
            if numbers != list(range(first, first + len(numbers))):
                raise BenchError(f"a gap in the numbered lines: {numbers[:3]}…{numbers[-3:]}")
        if done:
            if self.lines >= RING_LINES - 1 and (boundary >= 0 or len(data) != RING_LINES - 1):
                raise BenchError(f"{len(data)} data lines before the end marker, not {RING_LINES - 1}")
            if self.kind == "lines" and int(data[-1]) != self.lines:
                raise BenchError(f"the last numbered line is {data[-1]}, not {self.lines}")
        return done


def drain(client, core, kind, lines):
    """Starts the core on one capture script and polls /logs until its end
    marker is the newest entry. Returns the seconds from request to that
    poll, and the count of snapshots checked."""
    marker = core.next_marker(kind)
    arg = (core.flood_arg(lines, FLOOD_LINE_BYTES, marker) if kind == "flood"
           else core.numbered_arg(lines, marker))
    _, _, before = client.get("/logs")
    window = Window(kind, lines, marker, logs_entries(before.decode("utf-8")))
    t0 = time.perf_counter()
    status, _, reply = client.start(core.core, arg)
    if status != 200 or reply:
        raise BenchError(f"starting the capture core gave {status} {reply[:200]!r}")
    deadline = time.monotonic() + 300
    while True:
        _, _, body = client.get("/logs")
        try:
            text = body.decode("utf-8")
        except UnicodeDecodeError:
            raise BenchError("a /logs body that is not UTF-8")
        if window.check(logs_entries(text)):
            break
        if time.monotonic() > deadline:
            raise BenchError(f"the {kind} run's end marker never arrived")
        time.sleep(0.002)
    elapsed = time.perf_counter() - t0
    client.stop()
    return elapsed, window.checked


def raw_command(core, arg):
    return f"{shlex.quote(str(core))} {shlex.quote(arg)} 2>&1 >/dev/null | cat > /dev/null"


def measure_capture(cmds, core, kind, lines, runs):
    """Our capture against the same writer into `cat > /dev/null`."""
    shown_marker = f"end of {kind} N"
    sample = (core.flood_arg(lines, FLOOD_LINE_BYTES, shown_marker) if kind == "flood"
              else core.numbered_arg(lines, shown_marker))
    count_cmd = f"{shlex.quote(str(core.core))} {shlex.quote(sample)} 2>&1 >/dev/null | wc -lc"
    cmds.note(f"sh -c {shlex.quote(raw_command(core.core, sample))}")
    cmds.note(f"sh -c {shlex.quote(count_cmd)}")
    cmds.note(f"POST /start {{\"path\": \"{core.core}\", \"arg\": \"{sample}\"}}, then GET /logs "
              "every 2 ms until the end marker is the newest entry")
    counted = run(["sh", "-c", count_cmd], timeout=600).split()
    written_lines, written_bytes = int(counted[0]) - 1, int(counted[1]) - len(shown_marker) - 1
    if written_lines != lines:
        raise BenchError(f"the {kind} writer wrote {written_lines} lines, not {lines}")
    ours, raw, windows = [], [], 0
    c = Client(timeout=60)
    for i in range(runs):
        seconds, checked = drain(c, core, kind, lines)
        ours.append(seconds)
        windows += checked
        arg = (core.flood_arg(lines, FLOOD_LINE_BYTES, "end") if kind == "flood"
               else core.numbered_arg(lines, "end"))
        t0 = time.perf_counter()
        subprocess.run(["sh", "-c", raw_command(core.core, arg)], check=True, timeout=600)
        raw.append(time.perf_counter() - t0)
        log(f"capture {kind} run {i + 1}/{runs}: ours {ours[-1]:.3f} s ({checked} snapshots checked),"
            f" raw pipe {raw[-1]:.3f} s")
    c.close()
    return {"ours_s": ours, "raw_s": raw, "lines": lines, "bytes": written_bytes,
            "windows": windows, "arg": sample}


def open_idle_connections(port, n):
    socks = []
    for _ in range(n):
        s = socket.create_connection((HOST, port), timeout=10)
        s.sendall(b"GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        read_http_reply(s)
        socks.append(s)
    return socks


def still_open(socks):
    """Connections the server has not closed (a closed one reads as EOF)."""
    p = select.poll()
    for s in socks:
        p.register(s, select.POLLIN)
    return len(socks) - len(p.poll(0))


def measure_memory(cmds, server, port, ring_filler=None):
    """RSS and PSS (KiB) of `server` in the states that the report names.
    The /logs load comes before the connections, so that growth from the
    load is not mixed with what 1,000 connections leave behind."""
    def sample():
        time.sleep(0.5)
        return server.rss_kib(), server.pss_kib()
    m = {"idle": sample()}
    if ring_filler:
        ring_filler()
        m["ring full"] = sample()
    for round_ in (1, 2, 3):
        r = run_h2load(cmds, port, "/logs", LOGS_REQUESTS, 10, 1, h1=True)
        if r["errors"] or r["requests"] != LOGS_REQUESTS:
            raise BenchError(f"{LOGS_REQUESTS} GET /logs had {r['errors']} errors")
        m[f"after {LOGS_REQUESTS * round_:,} /logs"] = sample()
    socks = open_idle_connections(port, IDLE_CONNECTIONS)
    m[f"{IDLE_CONNECTIONS:,} idle conns"] = sample()
    open_count = still_open(socks)
    for s in socks:
        s.close()
    m["conns closed"] = sample()
    return m, open_count


def measure_startup(cmds, probe, helper_exe, runs):
    wait_bindable(OUR_PORT)
    argv = [str(probe), str(helper_exe), str(runs)]
    cmds.note(argv)
    done = subprocess.run(argv, capture_output=True, text=True, timeout=1800)
    rows = re.findall(r"run \d+ connect_us (\d+) reply_us (\d+) cpu_us (\d+)", done.stdout)
    if done.returncode != 0 or len(rows) != runs:
        raise BenchError(f"start-up probe gave {len(rows)} of {runs} runs: {done.stderr[-500:]}")
    retaken = len(re.findall(r"^run \d+: ", done.stderr, re.M))
    return {"connect_us": [int(r[0]) for r in rows], "reply_us": [int(r[1]) for r in rows],
            "cpu_us": [int(r[2]) for r in rows], "retaken": retaken}


# ---- the report ------------------------------------------------------------------

def machine_facts():
    cpu = "?"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    with open("/proc/meminfo") as f:
        mem_kib = int(f.readline().split()[1])
    debian = Path("/etc/debian_version").read_text().strip() if Path("/etc/debian_version").exists() else "?"
    return {
        "CPU": f"{cpu}, {os.cpu_count()} logical processors",
        "Memory": f"{mem_kib / 1024 / 1024:.1f} GiB",
        "Kernel": platform.release(),
        "OS": f"Debian {debian}",
    }


def versions(helper_exe):
    commit = first_line(["git", "-C", str(ROOT), "rev-parse", "--short", "HEAD"])
    return {
        "nimbrel-helper": f"working tree on commit {commit} (with the team's uncommitted changes of the "
                          f"moment), Release build ({os.path.relpath(helper_exe, ROOT)})",
        "Compiler": first_line(["c++", "--version"]),
        "nginx": first_line(["nginx", "-v"]),
        "wrk": first_line(["wrk", "-v"]),
        "h2load": first_line(["h2load", "--version"]),
        "OpenSSL": first_line(["openssl", "version"]),
        "sha256sum": first_line(["sha256sum", "--version"]),
        "hyperfine": first_line(["hyperfine", "--version"]),
        "Python": platform.python_version(),
    }


def verdict(ok):
    return "met" if ok else "**not met**"


def build_report(ctx):
    rows = []  # What, Ours, Peer, Ratio, Goal, Met
    http = ctx["http"]
    for proto, label in (("h1", "HTTP/1.1 keep-alive (wrk)"), ("h2c", "h2c (h2load)")):
        for path in ("/ping", "/logs"):
            o = median([r["rps"] for r in http[(proto, path, "ours")]])
            n = median([r["rps"] for r in http[(proto, path, "nginx")]])
            ratio = o / n
            rows.append((f"{label} GET {path}, req/s", fmt_int(o), fmt_int(n), fmt_ratio(ratio),
                         "≥ 1.0× nginx", verdict(ratio >= 1.0)))
            oc = median([r["cpu_us"] for r in http[(proto, path, "ours")]])
            nc = median([r["cpu_us"] for r in http[(proto, path, "nginx")]])
            rows.append((f"{label} GET {path}, server CPU per request", f"{oc:.1f} µs", f"{nc:.1f} µs",
                         fmt_ratio(oc / nc), "—", "—"))
            if proto == "h1":
                o99 = median([r["p99_us"] for r in http[(proto, path, "ours")]])
                n99 = median([r["p99_us"] for r in http[(proto, path, "nginx")]])
                rows.append((f"{label} GET {path}, p99 latency", fmt_ms(o99), fmt_ms(n99),
                             fmt_ratio(o99 / n99), "no worse than nginx", verdict(o99 <= n99)))
    sc = ctx["start"]
    o, s, h = median(sc["ours_s"]), median(sc["openssl_s"]), median(sc["sha256sum_s"])
    rows.append((f"Start cost: POST /start of a {START_FILE_MIB} MiB file (refused)",
                 f"{o * 1000:.0f} ms", f"openssl dgst {s * 1000:.0f} ms; sha256sum {h * 1000:.0f} ms",
                 f"{fmt_ratio(o / s)} openssl; {fmt_ratio(o / h)} sha256sum",
                 "≤ 1.10× openssl", verdict(o / s <= 1.10)))
    for kind, label in (("flood", f"lines of {FLOOD_LINE_BYTES} bytes"),
                        ("lines", "numbered lines (1 to 7 bytes)")):
        cap = ctx["capture"][kind]
        o, r = median(cap["ours_s"]), median(cap["raw_s"])
        mb = cap["bytes"] / 1e6
        rows.append((f"Capture: {cap['lines']:,} {label}",
                     f"{fmt_int(cap['lines'] / o)} lines/s, {mb / o:.1f} MB/s",
                     f"{fmt_int(cap['lines'] / r)} lines/s, {mb / r:.1f} MB/s (cat > /dev/null)",
                     fmt_ratio(r / o), "≥ 0.5× raw pipe, no line lost",
                     verdict(r / o >= 0.5) + f"; no loss in {cap['windows']:,} snapshots"))
    mem_o, mem_n = ctx["memory_ours"], ctx["memory_nginx"]
    mib = lambda kib: f"{kib / 1024:.1f} MiB"
    idle_o = mem_o["idle"][0]
    rows.append(("Memory: RSS idle", mib(idle_o), mib(mem_n["idle"][0]),
                 fmt_ratio(idle_o / mem_n["idle"][0]), "≤ 8 MiB", verdict(idle_o <= 8 * 1024)))
    base = mem_o["ring full"][0]
    k1, k3 = f"after {LOGS_REQUESTS:,} /logs", f"after {3 * LOGS_REQUESTS:,} /logs"
    growth = mem_o[k3][0] - mem_o[k1][0]
    # One leaked 16-byte block per request would add this much between the
    # first and the third round; less is the allocator's page-level noise.
    leak_floor_kib = 2 * LOGS_REQUESTS * 16 // 1024
    rows.append((f"Memory: RSS after {LOGS_REQUESTS:,} GET /logs of a full ring, then after "
                 f"{3 * LOGS_REQUESTS:,}",
                 f"{mib(mem_o[k1][0])} → {mib(mem_o[k3][0])} (full ring idle: {mib(base)})",
                 f"{mib(mem_n[k1][0])} → {mib(mem_n[k3][0])}",
                 fmt_ratio(mem_o[k3][0] / mem_n[k3][0]), "no growth after load",
                 verdict(growth < leak_floor_kib) +
                 f" ({growth:+,d} KiB from the first to the third round; a leak of 16 bytes per "
                 f"request would be +{leak_floor_kib:,d} KiB)"))
    key = f"{IDLE_CONNECTIONS:,} idle conns"
    rows.append((f"Memory: RSS with {IDLE_CONNECTIONS:,} idle keep-alive connections (then closed)",
                 f"{mib(mem_o[key][0])} ({mib(mem_o['conns closed'][0])})",
                 f"{mib(mem_n[key][0])} ({mib(mem_n['conns closed'][0])})",
                 fmt_ratio(mem_o[key][0] / mem_n[key][0]), "—", "—"))
    su = ctx["startup"]
    rows.append(("Start-up: exec to first accepted connection",
                 f"{fmt_ms(median(su['connect_us']))} (first /ping reply {fmt_ms(median(su['reply_us']))}; "
                 f"CPU for the whole life {fmt_ms(median(su['cpu_us']))})",
                 "—", "—", "< 20 ms", verdict(median(su["connect_us"]) < 20_000)))

    out = []
    out.append("# Benchmarks\n")
    out.append("The helper measured side by side with its peers on one machine, in one run of "
               "`bench/run.sh`. Each figure is the median of the runs shown under *Every run*; "
               "every ratio compares figures of this same run. Nothing here is asserted: the "
               "harness prints figures, gaps included. The *Notes* section is written by hand "
               "and kept by each new run; everything else is the run's own output.\n")
    out.append(f"Run: {ctx['when']}, {ctx['elapsed']:.0f} s. Load average before {ctx['load_before']}, "
               f"after {ctx['load_after']} (the machine is shared; figures move with its load).\n")
    out.append("## Machine\n")
    out += [f"- {k}: {v}" for k, v in ctx["machine"].items()]
    out.append("")
    out.append("## Versions\n")
    out += [f"- {k}: {v}" for k, v in ctx["versions"].items()]
    out.append("")
    out.append("## Results\n")
    out.append("| What | Ours | Peer | Ours ÷ peer | Goal | Goal met |")
    out.append("|---|---|---|---|---|---|")
    for row in rows:
        out.append("| " + " | ".join(row) + " |")
    out.append("")
    out.append("Ratios: for requests per second and capture rate, higher is better for ours "
               "(the capture ratio is our rate over the raw pipe's rate); for latency, time and "
               "memory, lower is better for ours.\n")
    if ctx.get("kept_notes"):
        out.append(ctx["kept_notes"].rstrip() + "\n")
    out += setup_notes(ctx)
    out += every_run(ctx)
    work = ctx["workdir"]
    out.append("## Command lines\n")
    out.append(f"`$WORK` is the run's temporary directory; `$ROOT` the repository.\n")
    out.append("```")
    out += [c.replace(work, "$WORK").replace(str(ROOT), "$ROOT") for c in ctx["commands"].seen]
    out.append("```")
    out.append("")
    out.append("The nginx configuration of this run (the /logs body abbreviated):\n")
    out.append("```nginx")
    conf = re.sub(r'(set \$logs\d+ )"([^"]*)"',
                  lambda m: f'{m.group(1)}"<{len(m.group(2).replace(chr(92) + "n", chr(10)))} bytes of the body>"',
                  ctx["nginx_conf"])
    out.append(conf.replace(work, "$WORK").rstrip())
    out.append("```")
    return rows, "\n".join(out) + "\n"


NOTES_HEADING = "## Notes"


def kept_notes(path):
    """The hand-written "## Notes" section of an earlier report, which a new
    run keeps in place: the figures change from run to run, the analysis of
    them is written by people."""
    try:
        text = path.read_text()
    except OSError:
        return ""
    start = text.find("\n" + NOTES_HEADING + "\n")
    if start < 0:
        return ""
    end = text.find("\n## ", start + 1)
    return text[start + 1:end if end >= 0 else len(text)]


def setup_notes(ctx):
    p = ctx["params"]
    flood, numbered = ctx["capture"]["flood"], ctx["capture"]["lines"]
    mo, mn = ctx["memory_ours"], ctx["memory_nginx"]
    out = ["## How it was measured\n"]
    if ctx["private_net"]:
        out.append("- Everything ran in a network namespace of its own (`unshare -n`, loopback "
                   "only), so that other programs on 127.0.0.1:47890, such as the end-to-end "
                   "tests, could neither disturb the figures nor be disturbed by them.")
    else:
        out.append("- Everything ran on the machine's loopback; each phase waited until no other "
                   "program held 127.0.0.1:47890 and checked that the listener was our helper.")
    out.append(f"- Our helper: `{ctx['helper_exe']}` on 127.0.0.1:{OUR_PORT}, one worker thread per "
               f"logical processor ({ctx['helper_threads']} threads in the process at idle). "
               f"nginx: `worker_processes {p['workers']}`, access log off, `keepalive_requests` "
               "raised so that neither side closes connections during a run, HTTP/1.1 on "
               f"{NGINX_H1_PORT} and h2c with prior knowledge on {NGINX_H2_PORT}; `return 200` "
               "with the same bodies (checked byte for byte before the runs). Both run at once; "
               "the idle one costs nothing. Server CPU per request is the user plus system time "
               "of the server's processes (/proc/<pid>/stat) during a run over its requests.")
    out.append(f"- GET /logs holds a full ring: {RING_LINES} lines of {RING_LINE_BYTES} bytes, "
               f"a body of {len(ctx['logs_body'])} bytes, written by the fixture core "
               f"(`{ctx['ring_arg_shown']}`).")
    out.append(f"- HTTP/1.1: wrk, 1 thread, {p['connections']} connections, {p['duration']} s per "
               f"run. h2c: h2load, 1 thread, {max(1, p['connections'] // 4)} connections × "
               f"{p['streams']} concurrent streams, {p['h2_requests']:,} requests per run. "
               f"{p['runs']} runs per figure, ours and nginx alternating. The load generator "
               "shares the machine's processors with the server under test.")
    out.append(f"- Start cost: a {START_FILE_MIB} MiB file of random bytes, in the page cache; "
               f"{p['start_runs']} POST /start over one keep-alive connection, timed from sending "
               "the request to the whole reply (the refusal text, checked to carry the file's "
               "SHA-256); openssl and sha256sum timed by hyperfine (no shell, 1 warm-up run).")
    out.append(f"- Capture: the fixture core writes to standard error, one write per line: "
               f"`{flood['arg']}` ({flood['lines']:,} lines of {FLOOD_LINE_BYTES} x, "
               f"{flood['bytes']:,} bytes with line feeds), and `{numbered['arg']}` "
               f"({numbered['bytes']:,} bytes); N is the run's number, so that each run's end "
               "shows. Ours: from sending POST /start to the first GET /logs (polled every "
               "2 ms) whose newest entry is the run's end marker. Every snapshot polled is "
               "checked: this run's entries must be whole lines (numbered ones without a gap, "
               "from 1 while the previous run's marker is still in view), and the last snapshot "
               "must hold the run's last 99 lines and the marker. Raw pipe: the same writer "
               "into `cat > /dev/null`, timed from process start to end. The writer's own line "
               "count is checked with `wc -l`. A pipe hides no loss: the writer waits while the "
               "reader is behind, so a lost line can only be the reader's.")
    out.append(f"- Memory: fresh processes; VmRSS from /proc (for nginx the master plus its "
               f"workers), half a second after each step. First three rounds of {LOGS_REQUESTS:,} "
               "GET /logs through h2load --h1 (10 connections); the later rounds show growth. "
               f"Then {IDLE_CONNECTIONS:,} connections each send one GET /ping and stay open "
               f"and idle ({ctx['idle_open_ours']:,} of ours and {ctx['idle_open_nginx']:,} of "
               "nginx's were still open when measured), and are closed.")
    out.append(f"- Start-up: `bench/startup_probe` (C) spawns the helper and tries to connect to "
               f"127.0.0.1:{OUR_PORT} every 250 µs (a busy loop would take one of the two "
               "processors from the helper); the figure is spawn to first established "
               "connection. Shown too: spawn to the end of the first GET /ping reply, and the "
               "CPU time the helper used in its whole life (start, one reply, SIGTERM). "
               f"Median of {p['startup_runs']}.")
    out.append("")
    out.append("Memory in every state (KiB; RSS, and PSS which counts shared pages once):\n")
    out.append("| State | Ours RSS | Ours PSS | nginx RSS | nginx PSS |")
    out.append("|---|---|---|---|---|")
    for state in mo:
        n = mn.get(state)
        ns = (f"{n[0]:,} | {n[1]:,}" if n else "— | —")
        out.append(f"| {state} | {mo[state][0]:,} | {mo[state][1]:,} | {ns} |")
    out.append("")
    return out


def every_run(ctx):
    out = ["## Every run\n"]
    out.append("| Measurement | Ours | nginx |")
    out.append("|---|---|---|")
    http = ctx["http"]
    for proto in ("h1", "h2c"):
        for path in ("/ping", "/logs"):
            cells = []
            for who in ("ours", "nginx"):
                rs = http[(proto, path, who)]
                if proto == "h1":
                    cells.append("; ".join(f"{fmt_int(r['rps'])} req/s p50 {fmt_ms(r['p50_us'])} "
                                           f"p99 {fmt_ms(r['p99_us'])} cpu {r['cpu_us']:.1f} µs "
                                           f"err {r['errors']}" for r in rs))
                else:
                    cells.append("; ".join(f"{fmt_int(r['rps'])} req/s mean {fmt_ms(r['mean_us'])} "
                                           f"cpu {r['cpu_us']:.1f} µs err {r['errors']}" for r in rs))
            out.append(f"| {proto} GET {path} | {cells[0]} | {cells[1]} |")
    out.append("")
    sc = ctx["start"]
    ms = lambda xs: ", ".join(f"{x * 1000:.0f}" for x in xs)
    out.append(f"- Start cost (ms): ours {ms(sc['ours_s'])}; openssl {ms(sc['openssl_s'])}; "
               f"sha256sum {ms(sc['sha256sum_s'])}.")
    for kind, cap in ctx["capture"].items():
        out.append(f"- Capture, {kind} (ms): ours {ms(cap['ours_s'])}; raw pipe {ms(cap['raw_s'])}.")
    su = ctx["startup"]
    out.append("- Start-up (ms, to connection / to first reply / CPU): " +
               ", ".join(f"{a / 1000:.1f}/{b / 1000:.1f}/{c / 1000:.1f}"
                         for a, b, c in zip(su["connect_us"], su["reply_us"], su["cpu_us"])) +
               (f"; {su['retaken']} runs disturbed by another program and taken again." if su["retaken"]
                else "."))
    out.append("")
    return out


def print_table(rows):
    widths = [max(len(r[i]) for r in rows + [("What", "Ours", "Peer", "Ratio", "Goal", "Met")])
              for i in range(6)]
    header = ("What", "Ours", "Peer", "Ratio", "Goal", "Met")
    for r in [header] + rows:
        print("  ".join(c.ljust(w) for c, w in zip(r, widths)))


# ---- main ----------------------------------------------------------------------

def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--helper", required=True, type=Path)
    ap.add_argument("--core", required=True, type=Path)
    ap.add_argument("--probe", required=True, type=Path)
    ap.add_argument("--out", type=Path, default=ROOT / "docs" / "benchmarks.md")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--duration", type=int, default=5)
    ap.add_argument("--connections", type=int, default=32)
    ap.add_argument("--streams", type=int, default=10)
    ap.add_argument("--h2-requests", type=int, default=100_000)
    ap.add_argument("--start-runs", type=int, default=5)
    ap.add_argument("--startup-runs", type=int, default=10)
    ap.add_argument("--flood-lines", type=int, default=1_000_000)
    ap.add_argument("--private-net", action="store_true",
                    help="set by run.sh when this runs in a network namespace of its own")
    args = ap.parse_args()

    commands = CoreCommands(args.core.resolve())
    workers = os.cpu_count()
    began = time.monotonic()
    ctx = {
        "when": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
        "load_before": " ".join(open("/proc/loadavg").read().split()[:3]),
        "machine": machine_facts(),
        "versions": versions(args.helper),
        "helper_exe": os.path.relpath(args.helper, ROOT),
        "private_net": args.private_net,
        "commands": Commands(),
        "params": {"workers": workers, "connections": args.connections, "streams": args.streams,
                   "h2_requests": args.h2_requests,
                   "duration": args.duration, "runs": args.runs, "start_runs": args.start_runs,
                   "startup_runs": args.startup_runs},
        "ring_arg_shown": "say:ring line 001 yyy…y,say:ring line 002 yyy…y,…,say:ring line 100 yyy…y",
    }
    cmds = ctx["commands"]
    workdir = tempfile.mkdtemp(prefix="nimbrel-bench-")
    ctx["workdir"] = workdir
    live = []

    def end_all(*_):
        for p in reversed(live):
            p.end()
        live.clear()

    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    try:
        # Throughput, start cost and capture share one helper.
        log("starting our helper and filling its ring")
        helper = Helper(args.helper, workdir).start()
        live.append(helper)
        ctx["helper_threads"] = helper.threads()
        c = Client()
        logs_want = fill_ring(c, commands)
        c.close()
        ctx["logs_body"] = logs_want
        nginx = Nginx(workdir, workers).start(helper.digest, logs_want)
        live.append(nginx)
        ctx["nginx_conf"] = nginx.conf.read_text()
        cmds.note(nginx.command)
        same_replies(helper.digest, logs_want)
        log("HTTP/1.1 and h2c")
        helper.check_listener()
        ctx["http"] = measure_http(cmds, {"ours": helper, "nginx": nginx}, args.runs, args.duration, args.connections, args.streams,
                                   args.h2_requests)
        log("start cost")
        helper.check_listener()
        ctx["start"] = measure_start_cost(cmds, helper.digest, workdir, args.start_runs)
        log("capture")
        helper.check_listener()
        ctx["capture"] = {
            kind: measure_capture(cmds, commands, kind, args.flood_lines, args.runs)
            for kind in ("flood", "lines")
        }
        end_all()

        log("memory")
        helper = Helper(args.helper, workdir).start()
        live.append(helper)

        def refill():
            c = Client()
            fill_ring(c, commands)
            c.close()
        ctx["memory_ours"], ctx["idle_open_ours"] = measure_memory(cmds, helper, OUR_PORT, refill)
        end_all()
        nginx = Nginx(workdir, workers).start(helper.digest, logs_want)
        live.append(nginx)
        ctx["memory_nginx"], ctx["idle_open_nginx"] = measure_memory(cmds, nginx, NGINX_H1_PORT)
        end_all()

        log("start-up")
        ctx["startup"] = measure_startup(cmds, args.probe, args.helper, args.startup_runs)
    finally:
        end_all()
        shutil.rmtree(workdir, ignore_errors=True)

    ctx["elapsed"] = time.monotonic() - began
    ctx["load_after"] = " ".join(open("/proc/loadavg").read().split()[:3])
    ctx["kept_notes"] = kept_notes(args.out)
    rows, text = build_report(ctx)
    args.out.parent.mkdir(parents=True, exist_ok=True)
    args.out.write_text(text)
    print()
    print_table(rows)
    print(f"\nWritten to {args.out}")


if __name__ == "__main__":
    try:
        main()
    except BenchError as e:
        log("stopped:", e)
        sys.exit(1)
