"""The process around the server: a taken port is fatal, SIGTERM and SIGINT
end it at once with exit code 0 and leave the core running, only
127.0.0.1 is bound, and no client can hold up another."""

import errno
import json
import os
import signal
import socket
import struct
import subprocess
import threading

from e2e_support import (HOST, IO_TIMEOUT, PORT, H2Connection, Helper, Http1Connection, abortive_close, check_h2_text,
                         check_text_response, eventually, http1, parse_args, port_accepts, request_bytes, run,
                         sha256_file,
                         wait_port_free)

ARGS = parse_args()
CORE = os.path.abspath(ARGS.core)
DIGEST = sha256_file(CORE)
JSON = [("Content-Type", "application/json")]


def process_running(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def launch_sleeping_core(helper, marker):
    body = json.dumps({"path": CORE, "arg": f"say:{marker},pid,sleep"}).encode()
    check_text_response(http1("POST", "/start", JSON, body), 200, "OK", b"")

    def pid():
        lines = http1("GET", "/logs").body.split(b"\n\n")
        for i, line in enumerate(lines[:-1]):
            if line.strip() == marker.encode() and lines[i + 1].startswith(b"pid "):
                return int(lines[i + 1].split()[1])
        return None
    found = eventually(pid, "the core's pid")
    helper.cores.add(found)
    return found


def test_taken_port_is_fatal():
    wait_port_free()
    holder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        holder.bind((HOST, PORT))
        holder.listen(1)
        done = subprocess.run([ARGS.helper], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, timeout=IO_TIMEOUT)
    finally:
        holder.close()
    assert done.returncode != 0, done
    assert done.stderr == (b"error binding to 127.0.0.1:47890: error creating server listener: "
                           b"Address already in use (os error 98)\n"), done.stderr


def test_stop_signals_exit_0_and_leave_the_core_running():
    for stop in (signal.SIGTERM, signal.SIGINT):
        with Helper(ARGS.helper) as helper:
            core = launch_sleeping_core(helper, f"before-{stop.name}")
            # A request in progress (its body never comes) gets no response.
            pending = Http1Connection()
            pending.send(request_bytes("POST", "/start", JSON + [("Content-Length", "100")]))
            check_text_response(http1("GET", "/ping"), 200, "OK", DIGEST.encode())

            helper.process.send_signal(stop)
            assert helper.process.wait(timeout=IO_TIMEOUT) == 0, stop.name
            assert process_running(core), f"the core survives {stop.name}"
            assert pending.rest_until_eof() == b"", "no response after the stop"
            pending.close()
            assert helper.stderr_text() == ""


def test_only_ipv4_loopback_is_bound():
    with Helper(ARGS.helper):
        try:
            with socket.create_connection(("::1", PORT), timeout=IO_TIMEOUT):
                raise AssertionError("[::1] accepted a connection")
        except OSError as e:
            assert e.errno in (errno.ECONNREFUSED, errno.EADDRNOTAVAIL, errno.ENETUNREACH), e
        other = [a for a in local_ipv4_addresses() if not a.startswith("127.")]
        for address in other:
            try:
                with socket.create_connection((address, PORT), timeout=IO_TIMEOUT):
                    raise AssertionError(f"{address} accepted a connection")
            except OSError as e:
                assert e.errno in (errno.ECONNREFUSED, errno.ENETUNREACH, errno.EHOSTUNREACH), e
        check_text_response(http1("GET", "/ping"), 200, "OK", DIGEST.encode())


def local_ipv4_addresses():
    out = subprocess.run(["hostname", "-I"], capture_output=True, text=True)
    return [a for a in out.stdout.split() if ":" not in a] if out.returncode == 0 else []


def test_stalled_and_broken_clients_hold_up_no_one():
    with Helper(ARGS.helper):
        stalled = []
        try:
            # Silent, half a request line, half a preface, half a head, half a
            # start body, an HTTP/2 stream whose body never ends, and a client
            # that stops reading its responses.
            for data in (b"", b"GET /pi", b"PRI * HTTP/2.0\r\n", b"GET /ping HTTP/1.1\r\nHost: localhost\r\n",
                         request_bytes("POST", "/start", JSON + [("Content-Length", "50")]) + b'{"pa'):
                c = socket.create_connection((HOST, PORT), timeout=IO_TIMEOUT)
                c.sendall(data)
                stalled.append(c)
            h2 = H2Connection()
            stalled.append(h2.sock)
            h2.start_request("POST", "/start", [("content-type", "application/json")], end_stream=False)
            deaf = socket.create_connection((HOST, PORT), timeout=IO_TIMEOUT)
            deaf.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            deaf.setblocking(False)
            try:
                for _ in range(2000):
                    deaf.send(request_bytes("GET", "/ping"))
            except BlockingIOError:
                pass  # the server's answers filled every buffer
            stalled.append(deaf)
            # Clients that reset their connection straight away.
            for _ in range(20):
                r = socket.create_connection((HOST, PORT), timeout=IO_TIMEOUT)
                r.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                r.close()

            check_text_response(http1("GET", "/ping"), 200, "OK", DIGEST.encode())
            with H2Connection() as c:
                check_h2_text(c.request("GET", "/ping"), 200, DIGEST.encode())
        finally:
            for s in stalled:
                abortive_close(s)


def test_concurrent_clients_are_all_served():
    with Helper(ARGS.helper):
        failures = []

        def client(n):
            try:
                with Http1Connection() as c:
                    for i in range(5):
                        c.send(request_bytes("GET", f"/ping/{n}/{i}"))
                        r = c.read_response()
                        assert r.status == 200 and r.body == DIGEST.encode(), r
            except Exception as e:  # noqa: BLE001 - collected and reported below
                failures.append(e)

        threads = [threading.Thread(target=client, args=(n,)) for n in range(48)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert failures == [], failures[:3]


def test_restart_right_after_closing_connections():
    # HTTP/1.0 requests without keep-alive: the helper closes first, so its
    # side of each connection lingers in TIME_WAIT after it ends. A helper
    # started right after must still get the port.
    with Helper(ARGS.helper) as helper:
        for _ in range(5):
            r = http1("GET", "/ping", version="HTTP/1.0")
            check_text_response(r, 200, "OK", DIGEST.encode())
        helper.stop()
        again = subprocess.Popen([ARGS.helper], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.PIPE)
        try:
            r = eventually(lambda: port_accepts() and http1("GET", "/ping"), "the restarted helper answers", 5)
            check_text_response(r, 200, "OK", DIGEST.encode())
            assert again.poll() is None, again.stderr.read()
        finally:
            again.kill()
            again.wait()


if __name__ == "__main__":
    run([
        test_taken_port_is_fatal,
        test_stop_signals_exit_0_and_leave_the_core_running,
        test_only_ipv4_loopback_is_bound,
        test_stalled_and_broken_clients_hold_up_no_one,
        test_concurrent_clients_are_all_served,
        test_restart_right_after_closing_connections,
    ])
