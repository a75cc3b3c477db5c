"""HTTP/2 with prior knowledge: the server's SETTINGS and window, the same
answers as over HTTP/1.1, concurrent streams, the header-list limit, and curl
as a real client."""

import socket
import struct
import subprocess

from e2e_support import (HOST, NOT_ALLOWED, PORT, H2Connection, Helper, IO_TIMEOUT, IMF_FIXDATE, check_h2_text,
                         parse_args, route_table_cases, run, sha256_file)

ARGS = parse_args()
DIGEST = sha256_file(ARGS.core)
PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"

SETTINGS_MAX_CONCURRENT_STREAMS = 0x3
SETTINGS_INITIAL_WINDOW_SIZE = 0x4
SETTINGS_MAX_FRAME_SIZE = 0x5
SETTINGS_MAX_HEADER_LIST_SIZE = 0x6
FRAME_SETTINGS = 0x4
FRAME_WINDOW_UPDATE = 0x8


def read_frames(sock, count):
    """The first `count` frames the server sends, raw: (type, flags, stream, payload)."""
    data = b""
    frames = []
    while len(frames) < count:
        while len(data) < 9 or len(data) < 9 + int.from_bytes(data[:3], "big"):
            chunk = sock.recv(65536)
            assert chunk, "connection closed"
            data += chunk
        length = int.from_bytes(data[:3], "big")
        kind, flags = data[3], data[4]
        stream = int.from_bytes(data[5:9], "big") & 0x7FFFFFFF
        frames.append((kind, flags, stream, data[9:9 + length]))
        data = data[9 + length:]
    return frames


def test_server_settings_and_connection_window_on_the_wire():
    with socket.create_connection((HOST, PORT), timeout=IO_TIMEOUT) as s:
        s.sendall(PREFACE + b"\x00\x00\x00\x04\x00\x00\x00\x00\x00")  # an empty SETTINGS
        frames = read_frames(s, 2)
    kind, flags, stream, payload = frames[0]
    assert (kind, flags, stream) == (FRAME_SETTINGS, 0, 0), frames[0]
    settings = dict(struct.unpack(">HI", payload[i:i + 6]) for i in range(0, len(payload), 6))
    assert settings[SETTINGS_INITIAL_WINDOW_SIZE] == 1048576, settings
    assert settings[SETTINGS_MAX_FRAME_SIZE] == 16384, settings
    assert settings[SETTINGS_MAX_HEADER_LIST_SIZE] == 16777216, settings
    assert settings[SETTINGS_MAX_CONCURRENT_STREAMS] == 100, settings
    kind, flags, stream, payload = frames[1]
    assert (kind, stream) == (FRAME_WINDOW_UPDATE, 0), frames[1]
    # The connection window starts at 65,535 and is raised to 1,048,576.
    assert int.from_bytes(payload, "big") == 1048576 - 65535


def test_settings_as_a_client_library_sees_them():
    with H2Connection() as c:
        r = c.request("GET", "/ping")
        check_h2_text(r, 200, DIGEST.encode())
        assert c.remote_settings[SETTINGS_INITIAL_WINDOW_SIZE] == 1048576
        assert c.remote_settings[SETTINGS_MAX_HEADER_LIST_SIZE] == 16777216
        assert sum(c.connection_window_updates) >= 1048576 - 65535


def test_route_table_matches_http1():
    with H2Connection() as c:
        for method, target, headers, body, status, content_type, expected in route_table_cases(DIGEST):
            r = c.request(method, target, [(n.lower(), v) for n, v in headers], body)
            try:
                check_h2_text(r, status, expected, content_type)
            except AssertionError as e:
                raise AssertionError(f"{method} {target}: {e}") from e


def test_head_has_no_data_but_the_length():
    with H2Connection() as c:
        r = c.request("HEAD", "/ping")
        assert r.status == 405 and r.body == b"", (r.status, r.body)
        assert r.header("content-length") == str(len(NOT_ALLOWED)), r.headers
        assert r.header("content-type") == "text/plain; charset=utf-8"


def test_a_stream_waiting_for_its_body_does_not_hold_up_others():
    with H2Connection() as c:
        waiting = c.start_request("POST", "/start", [("content-type", "application/json")], end_stream=False)
        c.send_body(waiting, b'{"path":', end_stream=False)
        others = [c.start_request("GET", "/ping"), c.start_request("POST", "/stop"),
                  c.start_request("GET", "/logs")]
        ping, stop, logs = c.wait(*others)
        check_h2_text(ping, 200, DIGEST.encode())
        check_h2_text(stop, 200, b"")
        check_h2_text(logs, 200, b"", "text/plain")
        assert not c.results[waiting].ended
        c.send_body(waiting, b' "a", "arg": 7}')
        (late,) = c.wait(waiting)
        check_h2_text(late, 400, b"Request body deserialize error: invalid type: integer `7`, expected a string"
                                 b" at line 1 column 22")


def test_many_streams_at_once_are_all_answered():
    with H2Connection() as c:
        ids = [c.start_request("GET", f"/ping/{i}") for i in range(60)]
        for r in c.wait(*ids):
            check_h2_text(r, 200, DIGEST.encode())


def test_header_list_over_the_limit_resets_only_that_stream():
    # Indexed by HPACK, the repeated field costs a byte or two on the wire
    # but counts in full (name, value and 32) against the announced limit.
    value = "v" * 3000
    per_field = len("x-filler") + len(value) + 32
    # Either side of the limit, the pseudo-header fields (under 200) included.
    over = 16777216 // per_field + 1
    under = (16777216 - 1000) // per_field
    with H2Connection() as c:
        big = c.start_request("GET", "/ping", [("x-filler", value)] * over)
        ok = c.start_request("GET", "/ping", [("x-filler", value)] * under)
        refused, accepted = c.wait(big, ok)
        assert refused.reset is not None and refused.status is None, (refused.status, refused.reset)
        check_h2_text(accepted, 200, DIGEST.encode())
        # The connection itself carries on.
        check_h2_text(c.request("GET", "/ping"), 200, DIGEST.encode())
        assert c.terminated is None


def test_trailers_end_a_start_body():
    with H2Connection() as c:
        sid = c.start_request("POST", "/start", [("content-type", "application/json")], end_stream=False)
        c.send_body(sid, b"[]", end_stream=False)
        c.h2.send_headers(sid, [(b"x-trailer", b"1")], end_stream=True)
        c.flush()
        (r,) = c.wait(sid)
        check_h2_text(r, 400, b"Request body deserialize error: invalid length 0, expected struct StartParams"
                              b" with 2 elements at line 1 column 2")


def curl(*args):
    return subprocess.run(["curl", "-sS", "--http2-prior-knowledge", "--max-time", str(IO_TIMEOUT),
                           "-D", "-", *args], capture_output=True, check=True).stdout


def test_curl_h2c():
    out = curl(f"http://{HOST}:{PORT}/ping")
    head, body = out.split(b"\r\n\r\n", 1)
    lines = head.decode().split("\r\n")
    assert lines[0].strip() == "HTTP/2 200", lines
    fields = [tuple(l.split(": ", 1)) for l in lines[1:]]
    assert [n for n, _ in fields] == ["content-type", "content-length", "date"], fields
    assert dict(fields)["content-length"] == "64"
    assert IMF_FIXDATE.match(dict(fields)["date"])
    assert body == DIGEST.encode()

    out = curl("-X", "POST", "-H", "Content-Type: text/html", "--data-binary", "{}", f"http://{HOST}:{PORT}/start")
    assert out.startswith(b"HTTP/2 415"), out
    assert out.endswith(b"\r\n\r\nThe request's content-type is not supported"), out

    out = curl("-X", "DELETE", f"http://{HOST}:{PORT}/stop")
    assert out.startswith(b"HTTP/2 405") and out.endswith(b"\r\n\r\n" + NOT_ALLOWED), out


if __name__ == "__main__":
    with Helper(ARGS.helper):
        run([
            test_server_settings_and_connection_window_on_the_wire,
            test_settings_as_a_client_library_sees_them,
            test_route_table_matches_http1,
            test_head_has_no_data_but_the_length,
            test_a_stream_waiting_for_its_body_does_not_hold_up_others,
            test_many_streams_at_once_are_all_answered,
            test_header_list_over_the_limit_resets_only_that_stream,
            test_trailers_end_a_start_body,
            test_curl_h2c,
        ])
