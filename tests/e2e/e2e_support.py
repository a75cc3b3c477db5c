"""Shared pieces of the end-to-end tests: the helper under test as a child
process, a raw HTTP/1.x client that keeps every byte, a small HTTP/2 client
on the h2 package, and a runner that prints "N passed, N failed".

Every helper and core process a test starts is killed on the way out, also
when the test fails.
"""

import argparse
import email.utils
import errno
import hashlib
import os
import re
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import traceback

HOST = "127.0.0.1"
PORT = 47890
IO_TIMEOUT = 15  # a guard against a hanging test, never an assertion
PORT_WAIT = 120  # another run of the suite may hold the port for a while

IMF_FIXDATE = re.compile(
    r"^(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} "
    r"\d\d:\d\d:\d\d GMT$")


def parse_args():
    parser = argparse.ArgumentParser()
    parser.add_argument("--helper", required=True)
    parser.add_argument("--core", required=True)
    return parser.parse_args()


def sha256_file(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def eventually(check, what, limit=20.0):
    """Polls `check` until it returns a true value; fails after `limit`
    seconds. A liveness bound, not a measurement."""
    deadline = time.monotonic() + limit
    last = None
    while time.monotonic() < deadline:
        last = check()
        if last:
            return last
        time.sleep(0.05)
    raise AssertionError(f"never happened: {what} (last seen: {last!r})")


# ---- Processes -----------------------------------------------------------------------


def port_accepts(host=HOST, port=PORT):
    try:
        with socket.create_connection((host, port), timeout=2):
            return True
    except OSError:
        return False


def listener_inode(port=PORT):
    """The inode of the socket listening on 127.0.0.1:port, from /proc."""
    wanted = "0100007F:%04X" % port
    with open("/proc/net/tcp") as f:
        next(f)
        for line in f:
            fields = line.split()
            if fields[1] == wanted and fields[3] == "0A":  # LISTEN
                return fields[9]
    return None


def owns_socket(pid, inode):
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                if os.readlink(f"/proc/{pid}/fd/{fd}") == f"socket:[{inode}]":
                    return True
            except OSError:
                pass
    except OSError:
        pass
    return False


def children_of(pid):
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        # The command name may hold spaces: the fields after it are fixed.
        fields = stat[stat.rindex(")") + 2:].split()
        if int(fields[1]) == pid:
            found.append(int(entry))
    return found


def kill_pid(pid):
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def port_bindable():
    """Whether nothing holds the port. The probe sets no address-reuse
    option, so it also waits out connections of an earlier helper in
    TIME_WAIT, which the helper itself binds over: stricter than needed."""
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


def wait_port_free():
    eventually(port_bindable, "port 47890 free to bind", PORT_WAIT)


class Helper:
    """The helper under test, serving on 127.0.0.1:47890. Use with `with`."""

    def __init__(self, path):
        self.path = path
        self.process = None
        self.stderr_file = None
        self.cores = set()

    def __enter__(self):
        deadline = time.monotonic() + PORT_WAIT
        while True:
            wait_port_free()
            self.stderr_file = tempfile.TemporaryFile()
            self.process = subprocess.Popen([self.path], stdin=subprocess.DEVNULL,
                                            stdout=subprocess.DEVNULL, stderr=self.stderr_file)
            if self._wait_listening():
                return self
            # Someone else took the port between the check and the bind.
            self.process.wait()
            time.sleep(0.5)
            if time.monotonic() > deadline:
                raise AssertionError("the helper never got the port: " + self.stderr_text())

    def _wait_listening(self):
        while self.process.poll() is None:
            inode = listener_inode()
            if inode and owns_socket(self.process.pid, inode):
                return True
            time.sleep(0.02)
        return False

    def __exit__(self, kind, value, tb):
        self.stop()
        # The helper writes nothing to standard error while it serves; a
        # line there (a fatal error, a sanitizer report) fails the run.
        written = self.stderr_text()
        if written and kind is SystemExit:
            print(f"FAIL the helper wrote to standard error:\n{written}")
            raise SystemExit(1)
        return False

    def remember_cores(self):
        if self.process and self.process.poll() is None:
            self.cores.update(children_of(self.process.pid))

    def stop(self):
        if self.process is None:
            return
        self.remember_cores()
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()
        for pid in self.cores:
            kill_pid(pid)
        self.process = None

    def stderr_text(self):
        self.stderr_file.seek(0)
        return self.stderr_file.read().decode("utf-8", "replace")


# ---- Raw HTTP/1.x ------------------------------------------------------------------------


class Http1Response:
    def __init__(self, version, status, reason, headers, body):
        self.version = version
        self.status = status
        self.reason = reason
        self.headers = headers  # [(name as sent, value)]
        self.body = body

    def header(self, name):
        values = [v for n, v in self.headers if n.lower() == name.lower()]
        assert len(values) <= 1, f"{name} sent {len(values)} times"
        return values[0] if values else None

    def names(self):
        return [n for n, _ in self.headers]

    def __repr__(self):
        return f"<{self.version} {self.status} {self.reason} {self.headers} {self.body!r}>"


def abortive_close(sock):
    """Closes with a reset. A connection that the server closed first would
    otherwise sit in TIME_WAIT on port 47890 for a minute, and the next
    helper could not bind the port (it sets no address-reuse option)."""
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass
    sock.close()


class Http1Connection:
    """One TCP connection that reads responses exactly as sent."""

    def __init__(self):
        self.sock = socket.create_connection((HOST, PORT), timeout=IO_TIMEOUT)
        self.buffer = b""

    def close(self):
        abortive_close(self.sock)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def send(self, data):
        self.sock.sendall(data)

    def _fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise EOFError("connection closed")
        self.buffer += chunk

    def read_head_bytes(self):
        while b"\r\n\r\n" not in self.buffer:
            self._fill()
        head, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
        return head + b"\r\n\r\n"

    def read_response(self, head_request=False):
        head = self.read_head_bytes().decode("latin-1")
        lines = head[:-4].split("\r\n")
        version, status, reason = lines[0].split(" ", 2)
        headers = []
        for line in lines[1:]:
            name, value = line.split(":", 1)
            headers.append((name, value.strip()))
        response = Http1Response(version, int(status), reason, headers, b"")
        length = response.header("content-length")
        if length is not None and not head_request and response.status >= 200:
            n = int(length)
            while len(self.buffer) < n:
                self._fill()
            response.body, self.buffer = self.buffer[:n], self.buffer[n:]
        return response

    def at_eof(self):
        """True when the server has closed and nothing more is pending."""
        if self.buffer:
            return False
        try:
            return self.sock.recv(1) == b""
        except ConnectionResetError:
            return True

    def rest_until_eof(self):
        data = self.buffer
        self.buffer = b""
        while True:
            try:
                chunk = self.sock.recv(65536)
            except ConnectionResetError:
                break
            if not chunk:
                break
            data += chunk
        return data


def request_bytes(method, target, headers=(), body=b"", version="HTTP/1.1", host=True):
    lines = [f"{method} {target} {version}"]
    if host:
        lines.append(f"Host: {HOST}:{PORT}")
    lines += [f"{n}: {v}" for n, v in headers]
    if body and not any(n.lower() in ("content-length", "transfer-encoding") for n, _ in headers):
        lines.append(f"Content-Length: {len(body)}")
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body


def http1(method, target, headers=(), body=b"", version="HTTP/1.1", host=True):
    with Http1Connection() as c:
        c.send(request_bytes(method, target, headers, body, version, host))
        return c.read_response(head_request=method == "HEAD")


def check_wire_basics(r, extra_names=()):
    """Lower-case names, exactly the headers the server sends, an exact
    content-length and a current IMF-fixdate date."""
    names = r.names()
    assert all(n == n.lower() for n in names), names
    allowed = {"content-type", "content-length", "date", *extra_names}
    assert set(names) <= allowed, names
    assert {"content-length", "date"} <= set(names), names
    date = r.header("date")
    assert IMF_FIXDATE.match(date), date
    sent = email.utils.parsedate_to_datetime(date).timestamp()
    assert abs(sent - time.time()) < 300, f"date {date} is not the present"


def check_text_response(r, status, reason, body, content_type="text/plain; charset=utf-8"):
    assert (r.status, r.reason) == (status, reason), r
    assert r.header("content-type") == content_type, r
    assert r.body == body, r
    assert r.header("content-length") == str(len(body)), r
    check_wire_basics(r, ("connection",))


# ---- HTTP/2 with prior knowledge --------------------------------------------------------


class H2Result:
    def __init__(self):
        self.status = None
        self.headers = []
        self.body = b""
        self.reset = None  # error code of a RST_STREAM
        self.ended = False

    def header(self, name):
        values = [v for n, v in self.headers if n == name]
        return values[0] if values else None


class H2Connection:
    """A client connection on the h2 package; requests run until each stream
    has ended or been reset."""

    def __init__(self):
        import h2.config
        import h2.connection
        self.h2 = h2.connection.H2Connection(
            # Unchecked, so that a test can send what a careful client would not.
            config=h2.config.H2Configuration(client_side=True, header_encoding=None,
                                             validate_outbound_headers=False))
        self.sock = socket.create_connection((HOST, PORT), timeout=IO_TIMEOUT)
        self.h2.initiate_connection()
        self.sock.sendall(self.h2.data_to_send())
        self.results = {}
        self.remote_settings = {}
        self.connection_window_updates = []
        self.terminated = None

    def close(self):
        abortive_close(self.sock)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def flush(self):
        data = self.h2.data_to_send()
        if data:
            self.sock.sendall(data)

    def start_request(self, method, path, headers=(), authority=f"{HOST}:{PORT}", end_stream=True):
        stream_id = self.h2.get_next_available_stream_id()
        fields = [(":method", method), (":scheme", "http"), (":path", path)]
        if authority is not None:
            fields.append((":authority", authority))
        fields += list(headers)
        self.h2.send_headers(stream_id, [(n.encode(), v.encode() if isinstance(v, str) else v)
                                         for n, v in fields], end_stream=end_stream)
        self.flush()
        self.results[stream_id] = H2Result()
        return stream_id

    def send_body(self, stream_id, body, end_stream=True):
        """Sends within the flow-control windows, waiting for updates."""
        offset = 0
        while offset < len(body):
            window = min(self.h2.local_flow_control_window(stream_id),
                         self.h2.max_outbound_frame_size)
            if window <= 0:
                self.receive_once()
                if self.results[stream_id].ended or self.results[stream_id].reset is not None:
                    return offset
                continue
            piece = body[offset:offset + window]
            self.h2.send_data(stream_id, piece)
            self.flush()
            offset += len(piece)
        if end_stream:
            self.h2.end_stream(stream_id)
            self.flush()
        return offset

    def receive_once(self):
        import h2.events
        data = self.sock.recv(65536)
        if not data:
            raise EOFError("connection closed")
        for event in self.h2.receive_data(data):
            if isinstance(event, h2.events.RemoteSettingsChanged):
                for key, change in event.changed_settings.items():
                    self.remote_settings[int(key)] = change.new_value
            elif isinstance(event, h2.events.WindowUpdated) and event.stream_id == 0:
                self.connection_window_updates.append(event.delta)
            elif isinstance(event, h2.events.ResponseReceived):
                r = self.results[event.stream_id]
                for name, value in event.headers:
                    name, value = name.decode(), value.decode()
                    if name == ":status":
                        r.status = int(value)
                    else:
                        r.headers.append((name, value))
            elif isinstance(event, h2.events.DataReceived):
                self.results[event.stream_id].body += event.data
                self.h2.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
            elif isinstance(event, h2.events.StreamEnded):
                self.results[event.stream_id].ended = True
            elif isinstance(event, h2.events.StreamReset):
                self.results[event.stream_id].reset = event.error_code
            elif isinstance(event, h2.events.ConnectionTerminated):
                self.terminated = event.error_code
        self.flush()

    def wait(self, *stream_ids):
        done = lambda s: self.results[s].ended or self.results[s].reset is not None
        while not all(done(s) for s in stream_ids):
            self.receive_once()
        return [self.results[s] for s in stream_ids]

    def request(self, method, path, headers=(), body=None, authority=f"{HOST}:{PORT}"):
        stream_id = self.start_request(method, path, headers, authority, end_stream=body is None)
        if body is not None:
            self.send_body(stream_id, body)
        return self.wait(stream_id)[0]


def h2_request(method, path, headers=(), body=None, authority=f"{HOST}:{PORT}"):
    with H2Connection() as c:
        return c.request(method, path, headers, body, authority)


def check_h2_text(r, status, body, content_type="text/plain; charset=utf-8"):
    assert r.reset is None, f"stream reset with {r.reset}"
    assert r.status == status, (r.status, r.headers, r.body)
    assert r.header("content-type") == content_type, r.headers
    assert r.body == body, r.body
    assert r.header("content-length") == str(len(body)), r.headers
    assert IMF_FIXDATE.match(r.header("date") or ""), r.headers
    assert [n for n, _ in r.headers] == ["content-type", "content-length", "date"], r.headers


# ---- The requests that every protocol must answer alike --------------------------------

NOT_ALLOWED = b"HTTP method not allowed"
UNSUPPORTED = b"The request's content-type is not supported"

REASONS = {200: "OK", 400: "Bad Request", 403: "Forbidden", 405: "Method Not Allowed",
           415: "Unsupported Media Type"}


def route_table_cases(digest):
    """(method, target, headers, body, status, content type, response body)."""
    text = "text/plain; charset=utf-8"
    ping = (200, text, digest.encode())
    refused = (405, text, NOT_ALLOWED)
    json = [("Content-Type", "application/json")]
    return [
        ("GET", "/ping", [], None, *ping),
        ("GET", "/ping/", [], None, *ping),
        ("GET", "/ping/anything/else", [], None, *ping),
        ("GET", "/ping?x=1", [], None, *ping),
        ("POST", "/stop", [], None, 200, text, b""),
        ("POST", "/stop/now", [], None, 200, text, b""),
        ("POST", "/stop", [("Content-Type", "text/html")], b"<p>anything</p>", 200, text, b""),
        ("GET", "/logs/", [], None, 200, "text/plain", b""),
        ("GET", "/", [], None, *refused),
        ("GET", "/other", [], None, *refused),
        ("GET", "/PING", [], None, *refused),
        ("GET", "/pingx", [], None, *refused),
        ("GET", "//ping", [], None, *refused),
        ("GET", "/p%69ng", [], None, *refused),
        ("POST", "/ping", [], None, *refused),
        ("GET", "/start", [], None, *refused),
        ("GET", "/stop", [], None, *refused),
        ("POST", "/logs", [], None, *refused),
        ("OPTIONS", "/start", [], None, *refused),
        ("PUT", "/logs", [], None, *refused),
        ("DELETE", "/stop", [], None, *refused),
        ("POST", "/start", [("Content-Type", "text/html")], b"{}", 415, text, UNSUPPORTED),
        ("POST", "/start", [("Content-Type", "application/json ; charset=utf-8")], b"{}",
         415, text, UNSUPPORTED),
        ("POST", "/start", json, b'{"path":"C:\\\\core.exe"}', 400, text,
         b"Request body deserialize error: missing field `arg` at line 1 column 23"),
        ("POST", "/start", [], b"", 400, text,
         b"Request body deserialize error: EOF while parsing a value at line 1 column 0"),
        ("POST", "/start?x=1", json, b"[]", 400, text,
         b"Request body deserialize error: invalid length 0, expected struct StartParams with 2 elements"
         b" at line 1 column 2"),
    ]


# ---- Running -----------------------------------------------------------------------------


def run(tests):
    """Runs each test function, reports, and exits 0 only if all passed."""
    passed = failed = 0
    for test in tests:
        try:
            test()
        except Exception:  # noqa: BLE001 - every failure is reported the same way
            failed += 1
            print(f"FAIL {test.__name__}")
            traceback.print_exc()
        else:
            passed += 1
            print(f"ok   {test.__name__}")
        sys.stdout.flush()
    print(f"{passed} passed, {failed} failed")
    sys.exit(0 if failed == 0 else 1)
