#!/usr/bin/env python3
"""The Windows helper as a real service under Wine's service manager.

Runs in a private WINEPREFIX: registers nimbrel-helper.exe with sc, starts
it, drives it from Linux over 127.0.0.1:47890 (Wine processes share the
host's network), and uses the suite's own control client for what only a
Windows process can do: send service controls, watch a process by its
Windows id, and meet Windows share modes.

Wine's service manager differs from Windows' in one way that shows here:
ControlService reports success for every control that reaches the handler,
whatever the handler answers (a user-defined code gets 0, not the handler's
120). The handler's table itself is checked by the unit tests.

usage: service_suite.py --helper EXE --core EXE --client EXE --prefix DIR
"""

import argparse
import hashlib
import http.client
import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

SERVICE = "NimbrelHelperService"
PORT = 47890

SERVICE_WIN32_OWN_PROCESS = 0x10
SERVICE_STOPPED = 1
SERVICE_RUNNING = 4
SERVICE_ACCEPT_STOP = 1
ERROR_SHARING_VIOLATION = 32
ERROR_INVALID_PARAMETER = 87
ERROR_INVALID_SERVICE_CONTROL = 1052

REFUSAL_HEAD = "The SHA256 hash of the program requesting execution is: "
REFUSAL_MIDDLE = ". The helper program only allows execution of applications with the SHA256 hash: "


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def wait_for(predicate, what, limit=60.0, pause=0.05):
    """Polls until `predicate` gives a true value and returns it; a limit
    that runs out means the awaited thing never happened."""
    end = time.monotonic() + limit
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > end:
            raise Failure("never happened: " + what)
        time.sleep(pause)


def windows_path(path):
    # Wine's drive Z: is the Linux root.
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class Wine:
    def __init__(self, prefix):
        self.env = dict(os.environ)
        self.env.update(WINEPREFIX=prefix, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
        self.prefix = prefix
        self.wineserver = shutil.which("wineserver") or "/usr/lib/wine/wineserver"

    def prepare(self):
        if not os.path.exists(os.path.join(self.prefix, "system.reg")):
            os.makedirs(self.prefix, exist_ok=True)
            subprocess.run(["wineboot", "--init"], env=self.env, capture_output=True, timeout=300)
            subprocess.run([self.wineserver, "-w"], env=self.env, timeout=300)
        # Whatever a run before this one left in the prefix goes first.
        self.kill_all()
        # Without -p the server ends with its last client, and takes the
        # service with it.
        subprocess.run([self.wineserver, "-p"], env=self.env, timeout=60)
        # The prefix's system processes start with the first program; they
        # get no pipe of the suite's.
        subprocess.run(["wine", "cmd", "/c", "exit"], env=self.env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300)

    def kill_all(self):
        subprocess.run([self.wineserver, "-k"], env=self.env, capture_output=True, timeout=60)
        subprocess.run([self.wineserver, "-w"], env=self.env, capture_output=True, timeout=60)

    def run(self, *args, timeout=120):
        # Files, not pipes: a Wine system process started along the way
        # inherits them and would hold a pipe open long after `args` ended.
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            done = subprocess.run(["wine", *args], env=self.env, stdin=subprocess.DEVNULL, stdout=out,
                                  stderr=err, timeout=timeout)
            out.seek(0)
            err.seek(0)
            return subprocess.CompletedProcess(done.args, done.returncode, out.read(), err.read())

    def start(self, *args):
        return subprocess.Popen(["wine", *args], env=self.env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)


class ControlClient:
    def __init__(self, wine, exe):
        self.wine = wine
        self.exe = exe

    def lines(self, *args):
        done = self.wine.run(self.exe, *map(str, args))
        return done.stdout.decode().replace("\r\n", "\n").splitlines()

    def control(self, code):
        lines = self.lines("control", code)
        check(lines and lines[0].startswith("result "), f"control {code}: {lines}")
        return int(lines[0].split()[1])

    def status(self):
        lines = self.lines("status")
        check(lines and lines[0].startswith("status "), f"status: {lines}")
        f = [int(x) for x in lines[0].split()[1:]]
        return dict(type=f[0], state=f[1], accepted=f[2], win32_exit=f[3], specific_exit=f[4],
                    checkpoint=f[5], wait_hint=f[6], pid=f[7])

    def alive(self, pid):
        lines = self.lines("alive", pid)
        check(lines in (["alive yes"], ["alive no"]), f"alive {pid}: {lines}")
        return lines == ["alive yes"]

    def kill(self, pid):
        lines = self.lines("kill", pid)
        check(lines == ["killed"], f"kill {pid}: {lines}")

    def file_ops(self, path, *ops):
        return self.parse_ops(self.lines("file-ops", windows_path(path), "-", *ops))

    def file_ops_after(self, path, marker, *ops):
        """Starts the operations so that they run as soon as `marker` exists."""
        return self.wine.start(self.exe, "file-ops", windows_path(path), windows_path(marker), *ops)

    @staticmethod
    def parse_ops(lines):
        fields = [line.split() for line in lines]
        check(fields and all(len(f) == 2 and f[1].isdigit() for f in fields), f"file-ops: {lines}")
        return {name: int(code) for name, code in fields}

    def watch(self, pid):
        """Watches a process: the returned watcher has the process open
        before this returns, so its exit code cannot be missed."""
        watcher = self.wine.start(self.exe, "watch", str(pid))
        first = watcher.stdout.readline().strip()
        check(first == f"watching {pid}", f"watch {pid}: {first!r}")
        return watcher

    @staticmethod
    def exit_code(watcher):
        out, _ = watcher.communicate(timeout=120)
        lines = out.replace("\r\n", "\n").splitlines()
        check(len(lines) == 1 and lines[0].startswith("exit "), f"watch: {lines}")
        return int(lines[0].split()[1])


# ---- HTTP -------------------------------------------------------------------

def request(method, path, body=None, timeout=120):
    """One request on a connection of its own, closed by this side first
    (a first close by the helper would leave its port in TIME_WAIT)."""
    conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=timeout)
    try:
        headers = {}
        if body is not None:
            body = json.dumps(body).encode()
            headers["Content-Type"] = "application/json"
        conn.request(method, path, body=body, headers=headers)
        response = conn.getresponse()
        return response.status, response.getheader("Content-Type"), response.read()
    finally:
        conn.close()


def start_core(path, arg):
    status, ctype, body = request("POST", "/start", {"path": windows_path(path), "arg": arg})
    check(status == 200, f"start {arg!r}: status {status}")
    return body.decode()


def log_entries():
    status, ctype, body = request("GET", "/logs")
    check(status == 200 and ctype == "text/plain", f"logs: {status} {ctype}")
    text = body.decode()
    if not text:
        return []
    check(text.endswith("\n"), f"logs body does not end in a line feed: {text[-20:]!r}")
    return text[:-1].split("\n\n")


def serving(digest):
    """True when the helper answers, and it is this build's helper: another
    program of this machine may use the same port."""
    try:
        status, _, body = request("GET", "/ping", timeout=5)
        return status == 200 and body.decode() == digest
    except OSError:
        return False


def port_free():
    """True when nothing holds 127.0.0.1:47890; bound the way the helper
    binds it, with no address-reuse option."""
    probe = socket.socket()
    try:
        probe.bind(("127.0.0.1", PORT))
        probe.listen()
        return True
    except OSError:
        return False
    finally:
        probe.close()


def open_connection():
    sock = socket.create_connection(("127.0.0.1", PORT), timeout=30)
    return sock


def http_exchange(sock, method, path, body=b"", content_type=None):
    head = f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1:{PORT}\r\nContent-Length: {len(body)}\r\n"
    if content_type:
        head += f"Content-Type: {content_type}\r\n"
    sock.sendall(head.encode() + b"\r\n" + body)
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(4096)
        check(chunk, f"{method} {path}: connection closed before the response")
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    length = int(re.search(rb"(?im)^content-length:\s*(\d+)", head).group(1))
    while len(rest) < length:
        chunk = sock.recv(4096)
        check(chunk, f"{method} {path}: connection closed inside the body")
        rest += chunk
    return head.split(b" ")[1], rest


def ended_by_peer(sock):
    """True when the peer has closed the connection: end of stream or a
    reset. A connection that stays open past the limit is still held by
    some process."""
    sock.settimeout(60)
    try:
        return sock.recv(1) == b""
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


def abort(sock):
    # A reset, so that the helper's side of the connection leaves no
    # TIME_WAIT on port 47890 behind.
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


def file_holder_seen(path):
    """True when some process of this machine has `path` open."""
    target = os.path.realpath(path)
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        fd_dir = f"/proc/{pid}/fd"
        try:
            for fd in os.listdir(fd_dir):
                if os.readlink(f"{fd_dir}/{fd}") == target:
                    return True
        except OSError:
            continue
    return False


# ---- The suite ----------------------------------------------------------------

class Suite:
    def __init__(self, args):
        self.wine = Wine(args.prefix)
        self.helper = os.path.abspath(args.helper)
        self.core = os.path.abspath(args.core)
        self.client = ControlClient(self.wine, os.path.abspath(args.client))
        with open(self.core, "rb") as f:
            self.digest = hashlib.sha256(f.read()).hexdigest()
        self.scratch = tempfile.mkdtemp(prefix="nimbrel-wine-")
        self.stray_cores = []
        self.only = args.only.split(",") if args.only else []

    def sc(self, *args):
        done = self.wine.run("sc", *args)
        return done.returncode, done.stdout.decode(errors="replace")

    def net(self, *args):
        done = self.wine.run("net", *args)
        return done.returncode, done.stdout.decode(errors="replace")

    def wait_port_free(self):
        # Other programs on this machine may have used the port a moment ago.
        wait_for(port_free, "port 47890 free for the helper", limit=180, pause=0.5)

    def wait_serving(self):
        def up():
            if serving(self.digest):
                return True
            # A helper that could not set up its listener has ended.
            check(self.client.status()["state"] != SERVICE_STOPPED,
                  "the service ended before it served: was port 47890 taken by another program?")
            return False
        wait_for(up, "the helper answering on 127.0.0.1:47890", pause=0.2)

    def expect_running(self):
        status = self.client.status()
        check(status["type"] == SERVICE_WIN32_OWN_PROCESS and status["state"] == SERVICE_RUNNING
              and status["accepted"] == SERVICE_ACCEPT_STOP and status["win32_exit"] == 0
              and status["specific_exit"] == 0 and status["checkpoint"] == 0
              and status["wait_hint"] == 0 and status["pid"] > 0,
              f"the status of a running service: {status}")
        return status

    def expect_stopped(self):
        status = self.client.status()
        check(status["state"] == SERVICE_STOPPED and status["win32_exit"] == 0
              and status["specific_exit"] == 0,
              f"the status after a clean stop: {status}")

    def core_pid(self, marker):
        def find():
            entries = log_entries()
            if marker in entries:
                rest = entries[entries.index(marker) + 1:]
                for entry in rest:
                    if entry.startswith("pid "):
                        return int(entry.split()[1])
            return None
        pid = wait_for(find, f"the core's pid after {marker!r}")
        self.stray_cores.append(pid)
        return pid

    # -- the checks, in the order they run --

    def console_run_fails_with_the_error_line(self):
        # The dispatcher fails when no service manager started the process
        # (Wine takes about ten seconds to give up).
        done = self.wine.run(self.helper, timeout=180)
        check(done.returncode == 1, f"exit code {done.returncode}, not 1")
        line = done.stderr.decode(errors="replace")
        check(re.fullmatch(r'Error: os error 1063 \(other\): "(?:[^"\\\x00-\x1f\x7f]|\\.)+"\n', line),
              f"the error line: {line!r}")
        check(done.stdout == b"", f"standard output: {done.stdout!r}")

    def register_and_start(self):
        self.sc("delete", SERVICE)  # left over by an interrupted run, if any
        code, out = self.sc("create", SERVICE, "binPath=", f'"{windows_path(self.helper)}"')
        check(code == 0, f"sc create: {code} {out}")
        self.wait_port_free()
        # Start parameters are accepted and ignored.
        code, out = self.sc("start", SERVICE, "ignored", "start parameter")
        check(code == 0, f"sc start: {code} {out}")
        self.wait_serving()
        self.expect_running()

    def ping_answers_the_digest(self):
        status, ctype, body = request("GET", "/ping")
        check((status, ctype) == (200, "text/plain; charset=utf-8"), f"ping: {status} {ctype}")
        check(body.decode() == self.digest, f"ping: {body!r}, the core's digest is {self.digest}")

    def start_captures_the_core_and_logs_keep_the_last_100(self):
        check(start_core(self.core, "lines:105") == "", "the start of the fixture core was refused")
        expected = [str(n) for n in range(6, 106)]
        wait_for(lambda: log_entries() == expected, "the logs holding the lines 6 to 105")

    def arguments_reach_the_core_unchanged(self):
        path = windows_path(self.core)
        tails = [
            "two words",
            'back\\"slash',
            'ends in two\\\\',
            "tab\there",
            '"',
            '""',
            '\\\\\\"',
            "a\\b\\\\c",
            "trailing\\",
            " leading and trailing ",
            "\u00fcn\u00efc\u00f8d\u00e9 \u20ac \U0001d11e",
        ]
        for i, tail in enumerate(tails):
            marker = f"quoting-{i}"
            arg = f"say:{marker},argv,note:{tail}"
            check(start_core(self.core, arg) == "", f"start with {arg!r} was refused")
            expected = [marker, "argc 2", "arg 0 " + path.encode().hex(), "arg 1 " + arg.encode().hex()]

            def echoed():
                entries = log_entries()
                if marker not in entries:
                    return None
                at = entries.index(marker)
                return entries[at:at + 4] if len(entries) >= at + 4 else None
            got = wait_for(echoed, f"the core's echo of {arg!r}")
            check(got == expected, f"argument {arg!r}: the core saw {got}, not {expected}")

        # An empty argument still reaches the core, as one empty argument.
        check(start_core(self.core, "") == "", "start with an empty argument was refused")
        wait_for(lambda: "core started with argument " in log_entries(),
                 "the core announcing one empty argument")
        check("core started without an argument" not in log_entries(), "the empty argument was lost")
        check(request("POST", "/stop")[2] == b"", "stop did not answer the empty text")

    def stop_terminates_the_core_with_exit_code_1(self):
        check(start_core(self.core, "say:to-stop,pid,sleep") == "", "start was refused")
        pid = self.core_pid("to-stop")
        watcher = self.client.watch(pid)
        status, ctype, body = request("POST", "/stop")
        check((status, ctype, body) == (200, "text/plain; charset=utf-8", b""), f"stop: {status} {ctype} {body!r}")
        check(self.client.exit_code(watcher) == 1, "the stopped core's exit code is not 1")

    def verified_file_is_held_against_writers(self):
        big = os.path.join(self.scratch, "big.bin")
        marker = os.path.join(self.scratch, "go")
        size = 2 << 30
        with open(big, "wb") as f:
            f.truncate(size)  # sparse: zeros, no disk space
        zeros = hashlib.sha256()
        block = bytes(1 << 20)
        for _ in range(size >> 20):
            zeros.update(block)

        ops = self.client.file_ops_after(big, marker, "write", "rename", "delete")
        reply = {}
        starter = threading.Thread(target=lambda: reply.update(text=start_core(big, "x")))
        starter.start()
        wait_for(lambda: file_holder_seen(big), "the helper opening the file to hash it", limit=120, pause=0.01)
        check(starter.is_alive(), "the hash ended before the writers could try: inconclusive, use a larger file")
        open(marker, "w").close()
        out, _ = ops.communicate(timeout=120)
        tried = ControlClient.parse_ops(out.replace("\r\n", "\n").splitlines())
        still_hashing = starter.is_alive()
        starter.join(timeout=600)
        check(still_hashing, "the hash ended while the writers tried: inconclusive, use a larger file")
        check(tried == {"write": ERROR_SHARING_VIOLATION, "rename": ERROR_SHARING_VIOLATION,
                        "delete": ERROR_SHARING_VIOLATION},
              f"while the start holds the file, writers got {tried}")

        refusal = REFUSAL_HEAD + zeros.hexdigest() + REFUSAL_MIDDLE + self.digest + "."
        check(reply.get("text") == refusal, f"the start's reply: {reply.get('text')!r}")
        after = self.client.file_ops(big, "write", "rename", "delete")
        check(after == {"write": 0, "rename": 0, "delete": 0}, f"after the start returned, writers got {after}")

    def controls_get_the_answers_of_the_control_table(self):
        # Pause and continue never reach the handler: the one status report
        # accepts the stop control only. Shutdown is not a control that
        # ControlService sends. User-defined codes reach the handler; Wine
        # reports success for them, whatever the handler answers.
        cases = [(4, 0), (2, ERROR_INVALID_SERVICE_CONTROL), (3, ERROR_INVALID_SERVICE_CONTROL),
                 (5, ERROR_INVALID_PARAMETER), (128, 0), (200, 0), (255, 0)]
        pid = self.expect_running()["pid"]
        for code, expected in cases:
            got = self.client.control(code)
            check(got == expected, f"control {code}: {got}, not {expected}")
            status = self.expect_running()
            check(status["pid"] == pid, f"control {code}: the service process changed")
        check(serving(self.digest), "the helper stopped serving after the controls")

    def service_stop_ends_the_process_and_leaves_the_core(self):
        idle = open_connection()
        check(http_exchange(idle, "GET", "/ping")[0] == b"200", "ping on the idle connection")
        busy = open_connection()
        body = json.dumps({"path": windows_path(self.core), "arg": "say:left-running,pid,sleep"}).encode()
        status, reply = http_exchange(busy, "POST", "/start", body, "application/json")
        check((status, reply) == (b"200", b""), f"start over a kept connection: {status} {reply!r}")
        core = self.core_pid("left-running")

        watcher = self.client.watch(self.expect_running()["pid"])
        code, out = self.sc("stop", SERVICE)
        check(code == 0, f"sc stop: {code} {out}")
        check(self.client.exit_code(watcher) == 0, "the service process's exit code is not 0")
        self.expect_stopped()

        # The core runs on, and holds neither the connections nor the listener.
        check(self.client.alive(core), "the core did not outlive the service")
        for name, sock in (("idle", idle), ("the start's", busy)):
            check(ended_by_peer(sock), f"{name} connection is still open after the service ended")
            abort(sock)
        wait_for(port_free, "port 47890 free after the service ended", limit=120, pause=0.5)
        check(self.client.alive(core), "the core ended")
        self.client.kill(core)
        self.stray_cores.remove(core)

    def net_start_and_stop_cut_off_a_request_in_progress(self):
        self.wait_port_free()
        code, out = self.net("start", SERVICE)
        check(code == 0, f"net start: {code} {out}")
        self.wait_serving()
        watcher = self.client.watch(self.expect_running()["pid"])

        big = os.path.join(self.scratch, "slow.bin")
        with open(big, "wb") as f:
            f.truncate(2 << 30)
        conn = open_connection()
        body = json.dumps({"path": windows_path(big), "arg": "x"}).encode()
        conn.sendall(f"POST /start HTTP/1.1\r\nHost: 127.0.0.1:{PORT}\r\nContent-Type: application/json\r\n"
                     f"Content-Length: {len(body)}\r\n\r\n".encode() + body)
        wait_for(lambda: file_holder_seen(big), "the helper hashing the slow file", limit=120, pause=0.01)

        code, out = self.net("stop", SERVICE)
        check(code == 0, f"net stop: {code} {out}")
        check(self.client.exit_code(watcher) == 0, "the service process's exit code is not 0")
        self.expect_stopped()
        conn.settimeout(60)
        try:
            got = conn.recv(4096)
        except ConnectionResetError:
            got = b""
        check(got == b"", f"the request in progress got {got!r}, not the end of its connection")
        abort(conn)
        os.remove(big)

    def cleanup(self):
        for pid in list(self.stray_cores):
            try:
                if self.client.alive(pid):
                    self.client.kill(pid)
            except Exception:
                pass
        try:
            self.sc("stop", SERVICE)
            self.sc("delete", SERVICE)
        except Exception:
            pass
        self.wine.kill_all()
        shutil.rmtree(self.scratch, ignore_errors=True)

    def run(self):
        checks = [
            self.console_run_fails_with_the_error_line,
            self.register_and_start,
            self.ping_answers_the_digest,
            self.start_captures_the_core_and_logs_keep_the_last_100,
            self.arguments_reach_the_core_unchanged,
            self.stop_terminates_the_core_with_exit_code_1,
            self.verified_file_is_held_against_writers,
            self.controls_get_the_answers_of_the_control_table,
            self.service_stop_ends_the_process_and_leaves_the_core,
            self.net_start_and_stop_cut_off_a_request_in_progress,
        ]
        if self.only:
            checks = [step for step in checks if step.__name__ in self.only]
        self.wine.prepare()
        try:
            for step in checks:
                started = time.monotonic()
                step()
                print(f"ok   {step.__name__} ({time.monotonic() - started:.1f} s)", flush=True)
        finally:
            self.cleanup()


def main():
    parser = argparse.ArgumentParser()
    for name in ("--helper", "--core", "--client", "--prefix"):
        parser.add_argument(name, required=True)
    parser.add_argument("--only", help="comma-separated names of the checks to run, in suite order")
    args = parser.parse_args()
    suite = Suite(args)

    def interrupted(signum, frame):
        raise KeyboardInterrupt
    signal.signal(signal.SIGTERM, interrupted)
    try:
        suite.run()
    except Failure as failure:
        print(f"FAIL {failure}", flush=True)
        return 1
    print("all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
