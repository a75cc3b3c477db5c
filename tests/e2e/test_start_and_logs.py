"""start, stop and logs against the real supervisor and the fixture core, on
both protocols."""

import hashlib
import json
import os
import subprocess
import tempfile

from e2e_support import (HOST, IO_TIMEOUT, PORT, H2Connection, Helper, Http1Connection, check_h2_text,
                         check_text_response, eventually, http1, parse_args, request_bytes, run, sha256_file)

ARGS = parse_args()
CORE = os.path.abspath(ARGS.core)
DIGEST = sha256_file(CORE)
JSON = [("Content-Type", "application/json")]
HELPER = None


def start_body(path, arg):
    return json.dumps({"path": path, "arg": arg}).encode()


def logs():
    r = http1("GET", "/logs")
    assert r.status == 200 and r.header("content-type") == "text/plain", r
    return r.body


def wait_logs_end(suffix, whole=False):
    """Waits until the logs end with `suffix` (or are exactly it); a failure
    shows what they held."""
    seen = [b""]

    def check():
        seen[0] = logs()
        return seen[0] == suffix if whole else seen[0].endswith(suffix)
    try:
        eventually(check, f"logs ending {suffix!r}")
    except AssertionError as e:
        raise AssertionError(f"{e}; the logs ended {seen[0][-300:]!r}") from None


def refusal(computed):
    return (f"The SHA256 hash of the program requesting execution is: {computed}. The helper program only "
            f"allows execution of applications with the SHA256 hash: {DIGEST}.").encode()


def core_pid_from_logs(marker):
    """Waits for a "pid N" line right after `marker` and returns N."""
    def find():
        lines = logs().split(b"\n\n")
        for i, line in enumerate(lines[:-1]):
            if line.strip() == marker.encode() and lines[i + 1].startswith(b"pid "):
                return int(lines[i + 1].split()[1])
        return None
    pid = eventually(find, f"the pid after {marker}")
    HELPER.cores.add(pid)
    return pid


def process_running(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def test_logs_start_empty():
    r = http1("GET", "/logs")
    check_text_response(r, 200, "OK", b"", "text/plain")
    assert r.header("content-length") == "0"


def test_ping_is_the_digest_of_the_approved_core():
    check_text_response(http1("GET", "/ping"), 200, "OK", DIGEST.encode())


def test_start_launches_and_logs_collect_its_lines():
    r = http1("POST", "/start", JSON, start_body(CORE, "lines:3"))
    check_text_response(r, 200, "OK", b"")
    wait_logs_end(b"1\n\n2\n\n3\n", whole=True)
    r = http1("GET", "/logs")
    check_text_response(r, 200, "OK", b"1\n\n2\n\n3\n", "text/plain")


def test_start_with_interim_100_launches():
    with Http1Connection() as c:
        body = start_body(CORE, "say:after-continue")
        c.send(request_bytes("POST", "/start", [("Expect", "100-continue"), ("Content-Length", str(len(body)))]))
        assert c.read_head_bytes() == b"HTTP/1.1 100 Continue\r\n\r\n"
        c.send(body)
        check_text_response(c.read_response(), 200, "OK", b"")
    wait_logs_end(b"\n\nafter-continue\n")


def test_refusal_text_for_a_file_that_is_not_the_core():
    with tempfile.NamedTemporaryFile(suffix=".bin") as other:
        other.write(b"not the approved core\n")
        other.flush()
        before = logs()
        r = http1("POST", "/start", JSON, start_body(other.name, "lines:1"))
        check_text_response(r, 200, "OK", refusal(hashlib.sha256(b"not the approved core\n").hexdigest()))
        assert logs() == before, "a refused start changes nothing"
    r = http1("POST", "/start", JSON, start_body("/nonexistent/nimbrel-core", "lines:1"))
    check_text_response(r, 200, "OK", refusal(""))


def test_start_over_http2_and_curl():
    with H2Connection() as c:
        r = c.request("POST", "/start", [("content-type", "application/json")], start_body(CORE, "say:over-h2"))
        check_h2_text(r, 200, b"")
    wait_logs_end(b"\n\nover-h2\n")

    out = subprocess.run(
        ["curl", "-sS", "--http2-prior-knowledge", "--max-time", str(IO_TIMEOUT), "-D", "-",
         "-H", "Content-Type: application/json", "--data-binary", start_body(CORE, "say:over-curl"),
         f"http://{HOST}:{PORT}/start"], capture_output=True, check=True).stdout
    head, body = out.split(b"\r\n\r\n", 1)
    assert head.startswith(b"HTTP/2 200") and body == b"", out
    assert b"\r\ncontent-length: 0\r\n" in head, out
    wait_logs_end(b"\n\nover-curl\n")


def test_stop_ends_the_running_core():
    r = http1("POST", "/start", JSON, start_body(CORE, "say:sleeper,pid,sleep"))
    check_text_response(r, 200, "OK", b"")
    pid = core_pid_from_logs("sleeper")
    assert process_running(pid)
    check_text_response(http1("POST", "/stop"), 200, "OK", b"")
    assert not process_running(pid), "stop returns once the core has ended"
    # With nothing running, stop still answers the same.
    check_text_response(http1("POST", "/stop", [("Content-Type", "text/html")], b"<b>x</b>"), 200, "OK", b"")


def test_a_new_start_replaces_the_running_core():
    http1("POST", "/start", JSON, start_body(CORE, "say:first,pid,sleep"))
    first = core_pid_from_logs("first")
    http1("POST", "/start", JSON, start_body(CORE, "say:second,pid,sleep"))
    second = core_pid_from_logs("second")
    assert second != first and not process_running(first) and process_running(second)
    http1("POST", "/stop")
    assert not process_running(second)


def test_core_holds_neither_listener_nor_connections():
    # Open connections of both kinds while the core is launched.
    with Http1Connection() as c1, H2Connection() as c2:
        c1.send(request_bytes("GET", "/ping"))
        c1.read_response()
        check_h2_text(c2.request("POST", "/start", [("content-type", "application/json")],
                                 start_body(CORE, "say:descriptors,fds")), 200, b"")
        wait_logs_end(b"\n\ndescriptors\n\nfds 0 1 2\n")


if __name__ == "__main__":
    with Helper(ARGS.helper) as HELPER:
        run([
            test_logs_start_empty,
            test_ping_is_the_digest_of_the_approved_core,
            test_start_launches_and_logs_collect_its_lines,
            test_start_with_interim_100_launches,
            test_refusal_text_for_a_file_that_is_not_the_core,
            test_start_over_http2_and_curl,
            test_stop_ends_the_running_core,
            test_a_new_start_replaces_the_running_core,
            test_core_holds_neither_listener_nor_connections,
        ])
