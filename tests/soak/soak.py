#!/usr/bin/env python3
"""Soak under faults: drives a built helper on loopback for a bounded time
and number of requests, and checks that nothing it holds leaks or breaks.

    soak.py --helper build/nimbrel-helper --core build/nimbrel-core [--seconds 180]

It builds nothing. It starts the helper (in a private network namespace when
the system allows one, so that port 47890 of the machine stays free), and
runs together:

- 8 clients doing random mixes of start (the fixture core with assorted
  scripts, sometimes a file that is refused), stop, logs and ping, over
  HTTP/1.1 keep-alive connections and h2c;
- clients that disconnect in the middle of a start body, on both protocols;
- clients that stall after half a request and hold the connection open;
- cores that flood standard error, write lines of 1 MiB, or spawn a child
  that holds standard error after they are gone;
- a separate process that pings the helper on fresh connections.

Throughout it checks that at most one fixture core is alive as a child of
the helper, that every response is well formed and says what its route
says, and that ping is answered within the limit; at quiet checkpoints it
stops the core and checks that no zombie child is left. At the end it kills
what the cores spawned and checks that the helper's descriptor and thread
counts are back at their baseline and that its resident set stayed under the
limit. It prints the figures and exits 1 if a check failed.
"""

import argparse
import errno
import fcntl
import json
import multiprocessing
import os
import random
import re
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

HOST = "127.0.0.1"
PORT = 47890
IO_TIMEOUT = 30.0  # a guard against a hung request, reported as a failure
NETNS_MARK = "NIMBREL_SOAK_IN_PRIVATE_NET"

TEXT = "text/plain; charset=utf-8"
NOT_ALLOWED = b"HTTP method not allowed"
REFUSAL_PREFIX = b"The SHA256 hash of the program requesting execution is: "
DESERIALIZE_PREFIX = b"Request body deserialize error: "
REASONS = {100: "Continue", 200: "OK", 400: "Bad Request", 403: "Forbidden", 405: "Method Not Allowed",
           415: "Unsupported Media Type", 431: "Request Header Fields Too Large"}
IMF_FIXDATE = re.compile(
    rb"^(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} "
    rb"\d\d:\d\d:\d\d GMT$")


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--helper", required=True, help="the built helper")
    p.add_argument("--core", required=True, help="the fixture core whose digest the helper expects")
    p.add_argument("--seconds", type=float, default=180.0, help="how long the load runs")
    p.add_argument("--max-requests", type=int, default=200000, help="requests of the clients, at most")
    p.add_argument("--clients", type=int, default=8)
    p.add_argument("--stalled", type=int, default=12, help="stalled connections held at once")
    p.add_argument("--checkpoint-every", type=float, default=15.0, help="seconds between quiet checks")
    p.add_argument("--ping-limit", type=float, default=1.0, help="seconds a ping may take")
    p.add_argument("--latency-report-only", action="store_true",
                   help="report ping latency without failing on it (for loaded or instrumented runs)")
    p.add_argument("--rss-limit-mib", type=float, default=1024.0, help="largest resident set allowed")
    p.add_argument("--settle-seconds", type=float, default=30.0,
                   help="how long the counts may take to return to their baseline at the end")
    p.add_argument("--net", choices=("auto", "private", "shared"), default="auto",
                   help="private: a network namespace of its own; auto: private when possible")
    p.add_argument("--seed", type=int, default=None)
    return p.parse_args(argv)


# ---- A network of its own ------------------------------------------------------------------


def bring_loopback_up():
    SIOCGIFFLAGS, SIOCSIFFLAGS, IFF_UP = 0x8913, 0x8914, 0x1
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        request = struct.pack("16sH22x", b"lo", 0)
        flags = struct.unpack("16sH22x", fcntl.ioctl(s, SIOCGIFFLAGS, request))[1]
        fcntl.ioctl(s, SIOCSIFFLAGS, struct.pack("16sH22x", b"lo", flags | IFF_UP))
    finally:
        s.close()


def private_net_possible():
    try:
        return subprocess.run(["unshare", "-rn", "true"], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, timeout=10).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False


def enter_network(args, argv):
    """Runs the rest of the soak in a network namespace of its own (its own
    loopback, its own port 47890), by running this script again under
    unshare; returns only when the soak is to run here."""
    if os.environ.get(NETNS_MARK):
        bring_loopback_up()
        return "private"
    if args.net == "shared" or (args.net == "auto" and not private_net_possible()):
        return "shared"
    env = dict(os.environ, **{NETNS_MARK: "1"})
    done = subprocess.run(["unshare", "-rn", "--", sys.executable, os.path.abspath(__file__), *argv], env=env)
    sys.exit(done.returncode)


# ---- The helper's process, read from /proc -----------------------------------------------


def proc_stat(pid):
    """(state, parent, session) of a process, or None when it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            stat = f.read()
    except OSError:
        return None
    fields = stat[stat.rindex(")") + 2:].split()
    return fields[0], int(fields[1]), int(fields[3])


def exe_of(pid):
    try:
        return os.readlink(f"/proc/{pid}/exe")
    except OSError:
        return None


def processes():
    """Every process as (pid, state, parent, session). The whole listing is
    taken before any entry is read, so a process that a later one replaced
    is never read as alive beside it."""
    pids = [int(e) for e in os.listdir("/proc") if e.isdigit()]
    found = []
    for pid in pids:
        s = proc_stat(pid)
        if s:
            found.append((pid, *s))
    return found


def status_value(pid, name):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(name + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def fd_count(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return None


# ---- Shared results -----------------------------------------------------------------------


class Results:
    def __init__(self):
        self.lock = threading.Lock()
        self.counts = {}
        self.failures = []
        self.failure_count = 0
        self.max_cores = 0
        self.max_rss_kib = 0
        self.max_fds = 0
        self.max_threads = 0
        self.checkpoints = 0
        self.zombies_after_stop = 0
        self.readers_held_by_orphans = None

    def count(self, name, n=1):
        with self.lock:
            self.counts[name] = self.counts.get(name, 0) + n

    def fail(self, what):
        with self.lock:
            self.failure_count += 1
            if len(self.failures) < 40 and what not in self.failures:
                self.failures.append(what)

    def requests(self):
        with self.lock:
            return sum(v for k, v in self.counts.items() if k.startswith("request "))


class Malformed(Exception):
    pass


# ---- HTTP/1.1 -----------------------------------------------------------------------------


def check_common(status, reason, headers, body, allowed_extra=()):
    """The fields every response has: the status and its reason, lower-case
    names, one content-length equal to the body, one current date, and a
    known content-type."""
    if status not in REASONS or status == 100:
        raise Malformed(f"status {status}")
    if reason is not None and reason != REASONS[status]:
        raise Malformed(f"reason {reason!r} for {status}")
    names = [n for n, _ in headers]
    for n in names:
        if n != n.lower():
            raise Malformed(f"header name {n!r} not in lower case")
        if names.count(n) != 1:
            raise Malformed(f"header {n!r} sent {names.count(n)} times")
        if n not in ("content-type", "content-length", "date", *allowed_extra):
            raise Malformed(f"unexpected header {n!r}")
    fields = dict(headers)
    if fields.get("content-length") != str(len(body)).encode():
        raise Malformed(f"content-length {fields.get('content-length')!r} for a body of {len(body)}")
    if not IMF_FIXDATE.match(fields.get("date", b"")):
        raise Malformed(f"date {fields.get('date')!r}")
    if fields.get("content-type") not in (b"text/plain; charset=utf-8", b"text/plain"):
        raise Malformed(f"content-type {fields.get('content-type')!r}")
    return fields


class Reply:
    def __init__(self, status, content_type, body):
        self.status = status
        self.content_type = content_type
        self.body = body


class H1Client:
    """One keep-alive HTTP/1.1 connection that checks every byte it reads."""

    def __init__(self):
        self.sock = socket.create_connection((HOST, PORT), timeout=IO_TIMEOUT)
        self.buffer = bytearray()  # appended in place: a 100 MiB body must not cost quadratic copies
        self.open = True

    def close(self):
        abortive_close(self.sock)
        self.open = False

    def _fill(self):
        chunk = self.sock.recv(1 << 20)
        if not chunk:
            raise Malformed("the connection closed before the response was complete")
        self.buffer += chunk

    def _head(self):
        while True:
            end = self.buffer.find(b"\r\n\r\n")
            if end >= 0:
                break
            if len(self.buffer) > 65536:
                raise Malformed("response head without an end")
            self._fill()
        head = bytes(self.buffer[:end])
        del self.buffer[:end + 4]
        lines = head.split(b"\r\n")
        m = re.match(rb"^HTTP/1\.1 (\d\d\d) (.*)$", lines[0])
        if not m:
            raise Malformed(f"status line {lines[0]!r}")
        headers = []
        for line in lines[1:]:
            name, sep, value = line.partition(b": ")
            if not sep or not name:
                raise Malformed(f"header line {line!r}")
            headers.append((name.decode("latin-1"), value))
        return int(m.group(1)), m.group(2).decode("latin-1"), headers

    def _body(self, length):
        while len(self.buffer) < length:
            self._fill()
        body = bytes(self.buffer[:length])
        del self.buffer[:length]
        return body

    def request(self, method, target, headers=(), body=b"", expect_continue=False):
        lines = [f"{method} {target} HTTP/1.1", f"Host: {HOST}:{PORT}"]
        lines += [f"{n}: {v}" for n, v in headers]
        if body or method == "POST":
            lines.append(f"Content-Length: {len(body)}")
        if expect_continue:
            lines.append("Expect: 100-continue")
        head = ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")
        if expect_continue:
            self.sock.sendall(head)
            status, reason, fields = self._head()
            if status == 100:
                if reason != "Continue" or fields:
                    raise Malformed(f"interim response {status} {reason} {fields}")
                self.sock.sendall(body)
                status, reason, fields = self._head()
        else:
            self.sock.sendall(head + body)
            status, reason, fields = self._head()
        length = dict(fields).get("content-length", b"")
        if not length.isdigit():
            raise Malformed(f"content-length {length!r}")
        data = self._body(int(length))
        f = check_common(status, reason, fields, data, allowed_extra=("connection",))
        if f.get("connection") == b"close":
            self.close()
        elif "connection" in f:
            raise Malformed(f"connection {f['connection']!r} on HTTP/1.1")
        return Reply(status, f["content-type"], data)


def abortive_close(sock):
    """Closes with a reset, so that no TIME_WAIT holds the port."""
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass
    try:
        sock.close()
    except OSError:
        pass


# ---- h2c ------------------------------------------------------------------------------------


class H2Client:
    """One HTTP/2 connection with prior knowledge; requests may overlap."""

    def __init__(self):
        import h2.config
        import h2.connection
        self.h2 = h2.connection.H2Connection(config=h2.config.H2Configuration(client_side=True))
        self.sock = socket.create_connection((HOST, PORT), timeout=IO_TIMEOUT)
        self.h2.initiate_connection()
        self.sock.sendall(self.h2.data_to_send())
        self.streams = {}
        self.open = True

    def close(self):
        abortive_close(self.sock)
        self.open = False

    def _flush(self):
        data = self.h2.data_to_send()
        if data:
            self.sock.sendall(data)

    def begin(self, method, path, headers=(), body=None):
        sid = self.h2.get_next_available_stream_id()
        fields = [(":method", method), (":scheme", "http"), (":path", path), (":authority", f"{HOST}:{PORT}")]
        self.h2.send_headers(sid, fields + list(headers), end_stream=body is None)
        self._flush()
        self.streams[sid] = {"headers": None, "body": bytearray(), "ended": False, "reset": None,
                             "pending": body or b""}
        if body is not None:
            self._send_body(sid)
        return sid

    def _send_body(self, sid):
        s = self.streams[sid]
        while s["pending"] is not None:
            window = min(self.h2.local_flow_control_window(sid), self.h2.max_outbound_frame_size)
            if not s["pending"]:
                self.h2.end_stream(sid)
                s["pending"] = None
            elif window > 0:
                piece, s["pending"] = s["pending"][:window], s["pending"][window:]
                self.h2.send_data(sid, piece)
            else:
                self._flush()
                self._receive()
                if s["ended"] or s["reset"] is not None:
                    return
            self._flush()

    def _receive(self):
        import h2.events
        data = self.sock.recv(1 << 20)
        if not data:
            raise Malformed("the h2 connection closed with streams open")
        for event in self.h2.receive_data(data):
            if isinstance(event, h2.events.ResponseReceived):
                self.streams[event.stream_id]["headers"] = event.headers
            elif isinstance(event, h2.events.DataReceived):
                self.streams[event.stream_id]["body"] += event.data
                self.h2.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
            elif isinstance(event, h2.events.StreamEnded):
                self.streams[event.stream_id]["ended"] = True
            elif isinstance(event, h2.events.StreamReset):
                self.streams[event.stream_id]["reset"] = event.error_code
            elif isinstance(event, h2.events.ConnectionTerminated):
                raise Malformed(f"GOAWAY {event.error_code} from the server")
        self._flush()

    def finish(self, sid):
        s = self.streams[sid]
        while not s["ended"] and s["reset"] is None:
            self._receive()
        del self.streams[sid]
        if s["reset"] is not None:
            raise Malformed(f"stream reset with {s['reset']}")
        status = None
        headers = []
        for name, value in s["headers"] or []:
            name = name.decode() if isinstance(name, bytes) else name
            value = value.encode() if isinstance(value, str) else value
            if name == ":status":
                status = int(value)
            else:
                headers.append((name, value))
        if status is None:
            raise Malformed("response without :status")
        body = bytes(s["body"])
        f = check_common(status, None, headers, body)
        return Reply(status, f["content-type"], body)

    def request(self, method, path, headers=(), body=None):
        return self.finish(self.begin(method, path, headers, body))


# ---- What the clients ask for -------------------------------------------------------------


def core_script(rng):
    """An argument for the fixture core: ordinary output, floods, 1 MiB lines,
    bytes that are not UTF-8, a child that keeps standard error open, early
    exits, and the demo core's heartbeat."""
    kind = rng.choices(["lines", "sleeper", "flood", "mib", "bytes", "spawn", "exit", "demo"],
                       weights=[20, 20, 12, 2, 10, 10, 10, 6])[0]
    if kind == "lines":
        return kind, f"lines:{rng.randint(1, 300)}"
    if kind == "sleeper":
        return kind, f"say:soak,pid,sleep:{rng.randint(100, 4000)}"
    if kind == "flood":
        return kind, f"flood:{rng.randint(2000, 20000)}:{rng.randint(20, 400)}"
    if kind == "mib":
        return kind, f"flood:{rng.randint(1, 2)}:1048576"
    if kind == "bytes":
        raw = bytes(rng.choice([0x61, 0x0D, 0x0A, 0xFF, 0xC3, 0xA9, 0xE2, 0x82, 0x00])
                    for _ in range(rng.randint(1, 64)))
        return kind, "text:" + raw.hex() + ",lines:3"
    if kind == "spawn":
        return kind, f"say:parent,spawn:pid:child,sleep:{rng.randint(200, 6000)},say:child-done"
    if kind == "exit":
        return kind, f"lines:2,exit:{rng.randint(0, 9)}"
    return kind, "just an argument"


def check_reply(kind, reply, digest):
    if kind == "ping":
        ok = reply.status == 200 and reply.content_type == TEXT.encode() and reply.body == digest
    elif kind == "start":
        ok = reply.status == 200 and reply.content_type == TEXT.encode() and reply.body == b""
    elif kind == "refused":
        ok = reply.status == 200 and reply.body.startswith(REFUSAL_PREFIX)
    elif kind == "stop":
        ok = reply.status == 200 and reply.content_type == TEXT.encode() and reply.body == b""
    elif kind == "logs":
        # Entries end in a line feed and are joined by one more.
        ok = reply.status == 200 and reply.content_type == b"text/plain" and (
            reply.body == b"" or reply.body.endswith(b"\n"))
    elif kind == "bad-json":
        ok = reply.status == 400 and reply.body.startswith(DESERIALIZE_PREFIX)
    elif kind == "bad-method":
        ok = reply.status == 405 and reply.body == NOT_ALLOWED
    else:
        raise ValueError(kind)
    if not ok:
        raise Malformed(f"{kind}: {reply.status} {reply.content_type!r} {reply.body[:200]!r}")


class Soak:
    def __init__(self, args):
        self.args = args
        self.core = os.path.realpath(args.core)
        with open(self.core, "rb") as f:
            import hashlib
            self.digest = hashlib.sha256(f.read()).hexdigest().encode()
        self.refused_path = os.path.realpath(args.helper)
        self.results = Results()
        self.deadline = None
        self.stopping = threading.Event()
        self.pause = threading.Event()
        self.parked = threading.Semaphore(0)
        self.resume = threading.Event()
        self.helper = None
        self.helper_err = None

    # ---- The helper ----

    def start_helper(self):
        wait_until(port_bindable, 120, "port 47890 free to bind")
        self.helper_err = tempfile.TemporaryFile()
        # A session of its own: every core and everything a core spawns
        # shares it, which is how the end finds what to kill.
        self.helper = subprocess.Popen([self.args.helper], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                       stderr=self.helper_err, start_new_session=True)
        wait_until(lambda: self.helper.poll() is not None or port_accepts(), 30, "the helper listening")
        if self.helper.poll() is not None:
            raise SystemExit("the helper ended at once: " + self.helper_stderr())

    def helper_stderr(self):
        self.helper_err.seek(0)
        return self.helper_err.read().decode("utf-8", "replace")[-4000:]

    def helper_alive(self):
        return self.helper.poll() is None

    def session_processes(self):
        """Live processes of the helper's session other than the helper."""
        sid = self.helper.pid
        return [p for p, state, _, s in processes() if s == sid and p != self.helper.pid and state != "Z"]

    def core_children(self):
        """(live fixture cores, zombies) among the helper's children."""
        live, zombies = [], []
        for pid, state, parent, _ in processes():
            if parent != self.helper.pid:
                continue
            if state == "Z":
                zombies.append(pid)
            elif exe_of(pid) == self.core:
                live.append(pid)
        return live, zombies

    # ---- Checks that run throughout ----

    def monitor(self):
        r = self.results
        while not self.stopping.is_set():
            if not self.helper_alive():
                r.fail(f"the helper ended with {self.helper.returncode}: {self.helper_stderr()}")
                self.stopping.set()
                return
            live, _ = self.core_children()
            rss = status_value(self.helper.pid, "VmRSS") or 0
            fds = fd_count(self.helper.pid) or 0
            threads = status_value(self.helper.pid, "Threads") or 0
            with r.lock:
                r.max_cores = max(r.max_cores, len(live))
                r.max_rss_kib = max(r.max_rss_kib, rss)
                r.max_fds = max(r.max_fds, fds)
                r.max_threads = max(r.max_threads, threads)
            if len(live) > 1:
                r.fail(f"{len(live)} fixture cores alive at once: {live}")
            if rss > self.args.rss_limit_mib * 1024:
                r.fail(f"resident set {rss // 1024} MiB over the limit")
            time.sleep(0.1)

    # ---- The eight clients ----

    def client(self, number):
        rng = random.Random(self.args.seed * 1000 + number)
        conn = None
        uses = 0
        while not self.stopping.is_set() and time.monotonic() < self.deadline:
            if self.results.requests() >= self.args.max_requests:
                break
            if self.pause.is_set():
                if conn:
                    conn.close()
                    conn = None
                self.parked.release()
                self.resume.wait()
                continue
            try:
                if conn is None or not conn.open or uses <= 0:
                    if conn:
                        conn.close()
                    conn = H2Client() if rng.random() < 0.45 else H1Client()
                    uses = rng.randint(1, 40)
                if isinstance(conn, H2Client) and rng.random() < 0.3:
                    # Overlapping streams on one connection.
                    batch = [self.pick(rng) for _ in range(rng.randint(2, 4))]
                    sids = [(kind, conn.begin(*self.h2_args(req))) for kind, req in batch]
                    for kind, sid in sids:
                        self.answered(kind, "h2", conn.finish(sid))
                    uses -= len(batch)
                else:
                    kind, req = self.pick(rng)
                    if isinstance(conn, H2Client):
                        reply = conn.request(*self.h2_args(req))
                    else:
                        reply = conn.request(*req)
                    self.answered(kind, "h1" if isinstance(conn, H1Client) else "h2", reply)
                    uses -= 1
            except (Malformed, OSError) as e:
                self.results.fail(f"client {number}: {type(e).__name__}: {e}")
                if conn:
                    conn.close()
                conn = None
            time.sleep(rng.random() * 0.01)
        if conn:
            conn.close()

    def answered(self, kind, protocol, reply):
        self.results.count(f"request {protocol}")
        self.results.count(f"route {kind}")
        check_reply(kind, reply, self.digest)

    @staticmethod
    def h2_args(req):
        method, target, headers, body = req[:4]
        return method, target, [(n.lower(), v) for n, v in headers], (body if method == "POST" and body else None)

    def pick(self, rng):
        """(kind, (method, target, headers, body[, expect_continue]))."""
        kind = rng.choices(["ping", "logs", "start", "stop", "refused", "bad-json", "bad-method"],
                           weights=[22, 20, 30, 14, 6, 4, 4])[0]
        json_type = [("Content-Type", "application/json")]
        if kind == "ping":
            return kind, ("GET", "/ping", [], b"")
        if kind == "logs":
            return kind, ("GET", "/logs", [], b"")
        if kind == "stop":
            return kind, ("POST", "/stop", [], b"")
        if kind == "start":
            script_kind, script = core_script(rng)
            self.results.count(f"core {script_kind}")
            body = json.dumps({"path": self.core, "arg": script}).encode()
            return kind, ("POST", "/start", json_type, body, rng.random() < 0.2)
        if kind == "refused":
            path = rng.choice([self.refused_path, "/nonexistent/core", self.core + ".missing"])
            return kind, ("POST", "/start", json_type, json.dumps({"path": path, "arg": "x"}).encode())
        if kind == "bad-json":
            return kind, ("POST", "/start", json_type, rng.choice([b"{", b"[]", b'{"path":1}', b"null"]))
        return kind, (rng.choice(["PUT", "DELETE", "PATCH"]), "/ping", [], b"")

    # ---- Clients that break off ----

    def disconnecter(self):
        rng = random.Random(self.args.seed * 1000 + 900)
        body = json.dumps({"path": self.core, "arg": "lines:5"}).encode()
        while not self.stopping.is_set() and time.monotonic() < self.deadline:
            if self.pause.is_set():
                time.sleep(0.05)
                continue
            try:
                cut = rng.randint(0, len(body) - 1)
                if rng.random() < 0.5:
                    s = socket.create_connection((HOST, PORT), timeout=IO_TIMEOUT)
                    s.sendall((f"POST /start HTTP/1.1\r\nHost: {HOST}\r\nContent-Type: application/json\r\n"
                               f"Content-Length: {len(body)}\r\n\r\n").encode() + body[:cut])
                    self.results.count("fault disconnect h1")
                else:
                    c = H2Client()
                    sid = c.h2.get_next_available_stream_id()
                    c.h2.send_headers(sid, [(":method", "POST"), (":scheme", "http"), (":path", "/start"),
                                            (":authority", HOST), ("content-type", "application/json")])
                    c.h2.send_data(sid, body[:cut])
                    c._flush()
                    s = c.sock
                    self.results.count("fault disconnect h2")
                time.sleep(rng.random() * 0.05)
                if rng.random() < 0.5:
                    abortive_close(s)
                else:
                    s.close()
            except OSError as e:
                self.results.fail(f"disconnecting client could not connect: {e}")
            time.sleep(0.02 + rng.random() * 0.1)

    def staller(self):
        rng = random.Random(self.args.seed * 1000 + 901)
        held = []  # (release time, socket)
        halves = [
            b"GET /pi",
            b"GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n",
            b"PRI * HTTP/2.0\r\n",
            (f"POST /start HTTP/1.1\r\nHost: {HOST}\r\nContent-Type: application/json\r\n"
             f"Content-Length: 60\r\n\r\n").encode() + b'{"path":"',
            b"",
        ]
        try:
            while not self.stopping.is_set() and time.monotonic() < self.deadline:
                now = time.monotonic()
                for item in [h for h in held if h[0] <= now]:
                    held.remove(item)
                    abortive_close(item[1])
                if len(held) < self.args.stalled:
                    try:
                        if rng.random() < 0.2:
                            # A start stream whose body never comes.
                            c = H2Client()
                            sid = c.h2.get_next_available_stream_id()
                            c.h2.send_headers(sid, [(":method", "POST"), (":scheme", "http"), (":path", "/start"),
                                                    (":authority", HOST), ("content-type", "application/json")])
                            c._flush()
                            s = c.sock
                        else:
                            s = socket.create_connection((HOST, PORT), timeout=IO_TIMEOUT)
                            s.sendall(rng.choice(halves))
                        held.append((now + rng.uniform(1, 20), s))
                        self.results.count("fault stall")
                    except OSError as e:
                        self.results.fail(f"stalling client could not connect: {e}")
                time.sleep(0.1)
        finally:
            for _, s in held:
                abortive_close(s)

    # ---- Quiet checkpoints ----

    def checkpoint(self):
        """With the clients parked: stop, then no fixture core and no zombie
        may be left among the helper's children."""
        self.resume.clear()
        self.pause.set()
        parked = 0
        limit = time.monotonic() + 2 * IO_TIMEOUT
        while parked < self.running_clients() and time.monotonic() < limit:
            if self.parked.acquire(timeout=0.1):
                parked += 1
        if parked < self.running_clients():
            self.results.fail(f"only {parked} clients came to a checkpoint")
        try:
            c = H1Client()
            check_reply("stop", c.request("POST", "/stop"), self.digest)
            c.close()
            live, zombies = self.core_children()
            self.results.checkpoints += 1
            if zombies:
                self.results.zombies_after_stop += len(zombies)
                self.results.fail(f"zombie children of the helper after a stop: {zombies}")
            if live:
                self.results.fail(f"fixture cores alive after a stop: {live}")
        except (Malformed, OSError) as e:
            self.results.fail(f"checkpoint stop: {e}")
        finally:
            self.pause.clear()
            self.resume.set()

    def running_clients(self):
        return sum(1 for t in self.client_threads if t.is_alive())

    # ---- The run ----

    def run(self, network):
        args = self.args
        if args.seed is None:
            args.seed = random.randrange(1 << 30)
        self.start_helper()
        r = self.results
        try:
            # Baseline after one ping on each protocol, so that anything made
            # once on first use is in it.
            check_reply("ping", H1Client().request("GET", "/ping"), self.digest)
            h2 = H2Client()
            check_reply("ping", h2.request("GET", "/ping"), self.digest)
            h2.close()
            base_fds, base_threads = self.settled_counts(lambda f, t: True)
            base_rss = status_value(self.helper.pid, "VmRSS") or 0
            self.base_threads = base_threads
            self.big_lines()

            pinger, ping_results = start_pinger(args, self.digest)
            self.deadline = time.monotonic() + args.seconds
            began = time.monotonic()
            workers = [threading.Thread(target=self.monitor, daemon=True),
                       threading.Thread(target=self.disconnecter, daemon=True),
                       threading.Thread(target=self.staller, daemon=True)]
            self.client_threads = [threading.Thread(target=self.client, args=(n,), daemon=True)
                                   for n in range(args.clients)]
            for t in workers + self.client_threads:
                t.start()
            next_checkpoint = time.monotonic() + args.checkpoint_every
            while time.monotonic() < self.deadline and not self.stopping.is_set() and \
                    any(t.is_alive() for t in self.client_threads):
                time.sleep(0.1)
                if time.monotonic() >= next_checkpoint:
                    self.checkpoint()
                    next_checkpoint = time.monotonic() + args.checkpoint_every
            ran = time.monotonic() - began
            self.deadline = 0
            for t in self.client_threads + workers[1:]:
                t.join(timeout=2 * IO_TIMEOUT)
                if t.is_alive():
                    r.fail(f"{t.name} did not finish")
            self.stopping.set()
            workers[0].join(timeout=5)
            pings = finish_pinger(pinger, ping_results)

            # The end: stop the core, kill what the cores spawned (their
            # capture readers end with them), and wait for the counts.
            if self.helper_alive():
                self.checkpoint_after_load()
                end_fds, end_threads = self.settled_counts(
                    lambda f, t: f == base_fds and t == base_threads, args.settle_seconds)
                if end_fds != base_fds:
                    r.fail(f"descriptors: {end_fds} at the end, {base_fds} at the start")
                    r.fail("open descriptors: " + describe_fds(self.helper.pid))
                if end_threads != base_threads:
                    r.fail(f"threads: {end_threads} at the end, {base_threads} at the start")
                end_rss = status_value(self.helper.pid, "VmRSS") or 0
            else:
                end_fds = end_threads = end_rss = None
        finally:
            self.stop_helper()

        for failure in pings["failures"]:
            r.fail("ping: " + failure)
        if pings["slow"] and not args.latency_report_only:
            r.fail(f"{pings['slow']} pings took longer than {args.ping_limit:.1f} s")
        self.report(network, ran, base_fds, base_threads, base_rss, end_fds, end_threads, end_rss, pings)
        return r.failure_count == 0

    def logs_until(self, found, what, limit=IO_TIMEOUT):
        """Polls the logs until `found(body)` is true; a failure otherwise."""
        end = time.monotonic() + limit
        body = b""
        while time.monotonic() < end:
            c = H1Client()
            reply = c.request("GET", "/logs")
            c.close()
            check_reply("logs", reply, self.digest)
            body = reply.body
            if found(body):
                return True
            time.sleep(0.05)
        self.results.fail(f"never seen in the logs: {what} (they end {body[-200:]!r})")
        return False

    def start_core(self, script):
        c = H1Client()
        body = json.dumps({"path": self.core, "arg": script}).encode()
        check_reply("start", c.request("POST", "/start", [("Content-Type", "application/json")], body),
                    self.digest)
        c.close()

    def big_lines(self):
        """Two lines of 1 MiB come back whole, each as one entry."""
        try:
            marker = f"mib-{random.randrange(1 << 30)}".encode()
            self.start_core(f"flood:2:1048576,say:{marker.decode()}")
            line = b"x" * 1048576 + b"\n"
            if self.logs_until(lambda b: b.endswith(line + b"\n" + line + b"\n" + marker + b"\n"),
                               "two 1 MiB entries before " + marker.decode()):
                self.results.count("1 MiB lines read back", 2)
        except (Malformed, OSError) as e:
            self.results.fail(f"1 MiB lines: {e}")

    def orphan_holding_stderr(self):
        """A core whose child keeps its standard error after a stop: the
        capture reader goes on reading it, and only the end kills the child."""
        try:
            marker = f"orphan-{random.randrange(1 << 30)}"
            self.start_core(f"say:parent,spawn:say:{marker},sleep")
            self.logs_until(lambda b: (marker + "\n").encode() in b, marker)
            c = H1Client()
            check_reply("stop", c.request("POST", "/stop"), self.digest)
            c.close()
            self.start_core(f"say:after-{marker}")
            self.logs_until(lambda b: f"after-{marker}\n".encode() in b, "the core started after the orphan")
        except (Malformed, OSError) as e:
            self.results.fail(f"orphan holding standard error: {e}")

    def checkpoint_after_load(self):
        self.orphan_holding_stderr()
        try:
            c = H1Client()
            check_reply("stop", c.request("POST", "/stop"), self.digest)
            c.close()
        except (Malformed, OSError) as e:
            self.results.fail(f"final stop: {e}")
        live, zombies = self.core_children()
        if zombies or live:
            self.results.fail(f"after the final stop: cores {live}, zombies {zombies}")
        self.results.readers_held_by_orphans = (status_value(self.helper.pid, "Threads") or 0) - self.base_threads
        spawned = self.session_processes()
        self.results.count("spawned children killed at the end", len(spawned))
        for pid in spawned:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

    def settled_counts(self, done, limit=5.0):
        """The helper's descriptor and thread counts once they have held still
        (and satisfy `done`), or their last values after `limit` seconds."""
        last = None
        end = time.monotonic() + limit
        while True:
            now = (fd_count(self.helper.pid), status_value(self.helper.pid, "Threads"))
            if now == last and done(*now):
                return now
            if time.monotonic() > end:
                return now
            last = now
            time.sleep(0.25)

    def stop_helper(self):
        if self.helper is None:
            return
        for pid in self.session_processes() if self.helper.poll() is None else []:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        if self.helper.poll() is None:
            self.helper.send_signal(signal.SIGTERM)
            try:
                code = self.helper.wait(timeout=IO_TIMEOUT)
                if code != 0:
                    self.results.fail(f"the helper ended with {code} on SIGTERM: {self.helper_stderr()}")
            except subprocess.TimeoutExpired:
                self.helper.kill()
                self.helper.wait()
                self.results.fail("the helper did not end on SIGTERM")
        # Whatever its session still holds (a core started at the very end).
        try:
            os.killpg(self.helper.pid, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            pass
        err = self.helper_stderr()
        if err:
            self.results.fail("the helper wrote to standard error: " + err)

    def report(self, network, ran, base_fds, base_threads, base_rss, end_fds, end_threads, end_rss, pings):
        r = self.results
        c = r.counts
        mib = lambda kib: f"{kib / 1024:.0f} MiB" if kib is not None else "n/a"
        routes = ", ".join(f"{k[6:]} {v}" for k, v in sorted(c.items()) if k.startswith("route "))
        cores = ", ".join(f"{k[5:]} {v}" for k, v in sorted(c.items()) if k.startswith("core "))
        print(f"soak: {ran:.0f} s, {self.args.clients} clients, seed {self.args.seed}, network {network}")
        print(f"requests: {r.requests()} (HTTP/1.1 {c.get('request h1', 0)}, h2c {c.get('request h2', 0)}); "
              f"{routes}")
        print(f"cores started: {cores}")
        print(f"faults: {c.get('fault disconnect h1', 0)} + {c.get('fault disconnect h2', 0)} disconnects in a "
              f"body (HTTP/1.1 + h2c), {c.get('fault stall', 0)} stalled connections; "
              f"{c.get('spawned children killed at the end', 0)} spawned children killed at the end, "
              f"{r.readers_held_by_orphans} capture readers they held; "
              f"{c.get('1 MiB lines read back', 0)} lines of 1 MiB read back whole")
        print(f"ping: {pings['count']} answered, max {pings['max'] * 1000:.0f} ms, "
              f"{pings['slow']} over {self.args.ping_limit * 1000:.0f} ms"
              f"{' (reported only)' if self.args.latency_report_only else ''}")
        print(f"fixture cores alive at once: max {r.max_cores}; checkpoints {r.checkpoints}, "
              f"zombies after a stop {r.zombies_after_stop}")
        print(f"descriptors: baseline {base_fds}, max {r.max_fds}, end {end_fds}")
        print(f"threads: baseline {base_threads}, max {r.max_threads}, end {end_threads}")
        print(f"resident set: start {mib(base_rss)}, max {mib(r.max_rss_kib)}, end {mib(end_rss)} "
              f"(limit {self.args.rss_limit_mib:.0f} MiB)")
        print(f"malformed or wrong responses and other failures: {r.failure_count}")
        for f in r.failures:
            print("  FAIL " + f[:600])
        print("PASS" if r.failure_count == 0 else "FAIL")
        sys.stdout.flush()


def describe_fds(pid):
    out = []
    try:
        for fd in sorted(os.listdir(f"/proc/{pid}/fd"), key=int):
            try:
                out.append(f"{fd}->{os.readlink(f'/proc/{pid}/fd/{fd}')}")
            except OSError:
                pass
    except OSError:
        pass
    return " ".join(out)


# ---- The pinger: a process of its own, so the clients' work never delays it ----


def pinger_main(args, digest, stop, conn):
    count = slow = 0
    worst = 0.0
    failures = []
    use_h2 = False
    while not stop.is_set():
        began = time.monotonic()
        try:
            if use_h2:
                c = H2Client()
                reply = c.request("GET", "/ping")
            else:
                c = H1Client()
                reply = c.request("GET", "/ping")
            took = time.monotonic() - began
            c.close()
            check_reply("ping", reply, digest)
            count += 1
            worst = max(worst, took)
            if took > args.ping_limit:
                slow += 1
        except (Malformed, OSError) as e:
            if len(failures) < 10:
                failures.append(f"{type(e).__name__}: {e}")
        use_h2 = not use_h2
        stop.wait(0.25)
    conn.send({"count": count, "max": worst, "slow": slow, "failures": failures})
    conn.close()


def start_pinger(args, digest):
    context = multiprocessing.get_context("fork")
    stop = context.Event()
    receive, send = context.Pipe(duplex=False)
    process = context.Process(target=pinger_main, args=(args, digest, stop, send), daemon=True)
    process.start()
    send.close()
    return (process, stop), receive


def finish_pinger(pinger, receive):
    process, stop = pinger
    stop.set()
    result = {"count": 0, "max": 0.0, "slow": 0, "failures": ["the pinger sent no result"]}
    if receive.poll(2 * IO_TIMEOUT):
        result = receive.recv()
    process.join(timeout=5)
    if process.is_alive():
        process.kill()
    return result


# ---- Small things ---------------------------------------------------------------------------


def port_accepts():
    try:
        with socket.create_connection((HOST, PORT), timeout=2) as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            return True
    except OSError:
        return False


def port_bindable():
    probe = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        probe.bind((HOST, PORT))
        return True
    except OSError as e:
        if e.errno != errno.EADDRINUSE:
            raise
        return False
    finally:
        probe.close()


def wait_until(check, limit, what):
    end = time.monotonic() + limit
    while not check():
        if time.monotonic() > end:
            raise SystemExit(f"soak: never happened: {what}")
        time.sleep(0.05)


def main(argv=None):
    argv = sys.argv[1:] if argv is None else list(argv)
    args = parse_args(argv)
    network = enter_network(args, argv)
    ok = Soak(args).run(network)
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
