"""HTTP/1.0 and HTTP/1.1 on the wire, byte for byte: status lines, header
names, content-length, date, persistence, pipelining, the interim 100 and
the route table."""

from e2e_support import (NOT_ALLOWED, REASONS, UNSUPPORTED, Helper, Http1Connection, check_text_response,
                         check_wire_basics, http1, parse_args, request_bytes, route_table_cases, run,
                         sha256_file)

ARGS = parse_args()
DIGEST = sha256_file(ARGS.core)
JSON = [("Content-Type", "application/json")]
CONTINUE = b"HTTP/1.1 100 Continue\r\n\r\n"


def test_ping_exact_bytes():
    with Http1Connection() as c:
        c.send(request_bytes("GET", "/ping"))
        head = c.read_head_bytes()
        lines = head.split(b"\r\n")
        assert lines[0] == b"HTTP/1.1 200 OK", head
        assert lines[1] == b"content-type: text/plain; charset=utf-8", head
        assert lines[2] == b"content-length: 64", head
        assert lines[3].startswith(b"date: ") and lines[3].endswith(b" GMT"), head
        assert lines[4:] == [b"", b""], head
        while len(c.buffer) < 64:
            c._fill()
        assert c.buffer == DIGEST.encode()


def test_route_table():
    for method, target, headers, body, status, content_type, expected in route_table_cases(DIGEST):
        r = http1(method, target, headers, body or b"")
        try:
            check_text_response(r, status, REASONS[status], expected, content_type)
            assert r.header("connection") is None, "HTTP/1.1 stays open by default"
        except AssertionError as e:
            raise AssertionError(f"{method} {target}: {e}") from e


def test_head_describes_the_body_it_leaves_out():
    # Pipelined behind a HEAD: a body sent after the HEAD response would be
    # read as the start of the next response.
    with Http1Connection() as c:
        c.send(request_bytes("HEAD", "/ping") + request_bytes("GET", "/ping"))
        head = c.read_response(head_request=True)
        assert (head.status, head.reason) == (405, "Method Not Allowed"), head
        assert head.header("content-length") == str(len(NOT_ALLOWED)), head
        check_wire_basics(head)
        after = c.read_response()
        check_text_response(after, 200, "OK", DIGEST.encode())


def test_http11_keeps_the_connection_and_answers_in_order():
    with Http1Connection() as c:
        for target in ("/ping", "/logs", "/ping?again"):
            c.send(request_bytes("GET", target))
            r = c.read_response()
            assert r.status == 200 and r.header("connection") is None, r
        # Pipelined, with bodies in between: answers in request order.
        c.send(request_bytes("GET", "/ping")
               + request_bytes("POST", "/start", JSON, b"[1]")
               + request_bytes("POST", "/stop", [("Content-Type", "text/html")], b"ignored body")
               + request_bytes("GET", "/nowhere")
               + request_bytes("POST", "/start", [("Content-Type", "text/html")], b"{}")
               + request_bytes("GET", "/logs"))
        answers = [c.read_response() for _ in range(6)]
        check_text_response(answers[0], 200, "OK", DIGEST.encode())
        check_text_response(answers[1], 400, "Bad Request",
                            b"Request body deserialize error: invalid type: integer `1`, expected a string"
                            b" at line 1 column 2")
        check_text_response(answers[2], 200, "OK", b"")
        check_text_response(answers[3], 405, "Method Not Allowed", NOT_ALLOWED)
        check_text_response(answers[4], 415, "Unsupported Media Type", UNSUPPORTED)
        check_text_response(answers[5], 200, "OK", b"", "text/plain")
        # Still open after all that.
        c.send(request_bytes("GET", "/ping"))
        assert c.read_response().status == 200


def test_connection_close_ends_after_the_response():
    with Http1Connection() as c:
        c.send(request_bytes("GET", "/ping", [("Connection", "close")]) + request_bytes("GET", "/logs"))
        r = c.read_response()
        check_text_response(r, 200, "OK", DIGEST.encode())
        assert r.header("connection") == "close", r
        assert c.rest_until_eof() == b"", "the pipelined request after close is not answered"


def test_http10_closes_unless_keep_alive():
    with Http1Connection() as c:
        c.send(request_bytes("GET", "/ping", version="HTTP/1.0", host=False))
        r = c.read_response()
        assert r.version == "HTTP/1.0", r
        check_text_response(r, 200, "OK", DIGEST.encode())
        assert c.at_eof()

    with Http1Connection() as c:
        for _ in range(2):
            c.send(request_bytes("GET", "/logs", [("Connection", "keep-alive")], version="HTTP/1.0"))
            r = c.read_response()
            assert r.version == "HTTP/1.0", r
            check_text_response(r, 200, "OK", b"", "text/plain")
            assert r.header("connection") == "keep-alive", r
        c.send(request_bytes("POST", "/stop", version="HTTP/1.0"))
        check_text_response(c.read_response(), 200, "OK", b"")
        assert c.at_eof()


def test_interim_100_only_when_start_reads_its_body():
    # The start route passes its checks: the 100 comes before the body is sent.
    with Http1Connection() as c:
        body = b'{"path":"a"}'
        c.send(request_bytes("POST", "/start", JSON + [("Expect", "100-continue"),
                                                       ("Content-Length", str(len(body)))]))
        assert c.read_head_bytes() == CONTINUE
        c.send(body)
        check_text_response(c.read_response(), 400, "Bad Request",
                            b"Request body deserialize error: missing field `arg` at line 1 column 12")
        # The connection goes on.
        c.send(request_bytes("GET", "/ping"))
        assert c.read_response().status == 200

    # Anything else gets only its final response, without the client sending a body.
    refused_early = [
        ("POST", "/stop", [("Content-Length", "5")], 200, b""),
        ("POST", "/start", [("Content-Type", "text/html"), ("Content-Length", "2")], 415, UNSUPPORTED),
        ("GET", "/ping", [], 200, DIGEST.encode()),
        ("PUT", "/start", JSON + [("Content-Length", "2")], 405, NOT_ALLOWED),
    ]
    for method, target, headers, status, expected in refused_early:
        with Http1Connection() as c:
            c.send(request_bytes(method, target, headers + [("Expect", "100-continue")]))
            r = c.read_response()
            check_text_response(r, status, REASONS[status], expected)


def test_no_interim_100_on_http10():
    with Http1Connection() as c:
        c.send(request_bytes("POST", "/start", JSON + [("Expect", "100-continue")], b"[]", version="HTTP/1.0"))
        data = c.rest_until_eof()
        assert data.startswith(b"HTTP/1.0 400 Bad Request\r\n"), data
        assert b"100 Continue" not in data, data


def test_chunked_start_body_is_read():
    with Http1Connection() as c:
        body = b'{"path":"a",' + b'"arg":5}'
        chunked = b"%x\r\n%s\r\n%x\r\n%s\r\n0\r\n\r\n" % (12, body[:12], len(body) - 12, body[12:])
        c.send(request_bytes("POST", "/start", JSON + [("Transfer-Encoding", "chunked")]) + chunked)
        check_text_response(c.read_response(), 400, "Bad Request",
                            b"Request body deserialize error: invalid type: integer `5`, expected a string"
                            b" at line 1 column 19")
        c.send(request_bytes("GET", "/ping"))
        assert c.read_response().status == 200


def test_malformed_chunked_body_is_a_read_error():
    with Http1Connection() as c:
        c.send(request_bytes("POST", "/start", JSON + [("Transfer-Encoding", "chunked")]) + b"zz\r\nabc\r\n")
        r = c.read_response()
        assert (r.status, r.reason) == (400, "Bad Request"), r
        assert r.body.startswith(b"Request body read error: "), r.body
        assert len(r.body) > len(b"Request body read error: "), "the cause is named"
        assert r.header("connection") == "close", r
        assert c.rest_until_eof() == b""


def test_invalid_requests_never_reach_the_routes():
    cases = [
        (b"NOT A REQUEST\r\n\r\n", 400, "Bad Request"),
        (b"GET /ping HTTP/1.1\r\nBad Header\r\n\r\n", 400, "Bad Request"),
        (b"POST /stop HTTP/1.1\r\nContent-Length: x\r\n\r\n", 400, "Bad Request"),
        (b"GET /ping HTTP/1.1\r\nX-Big: " + b"a" * (70 * 1024) + b"\r\n\r\n", 431, "Request Header Fields Too Large"),
        (b"GET /ping HTTP/2.0\r\n\r\n", 400, "Bad Request"),
        (b"GET /ping HTTP/1.2\r\n\r\n", 400, "Bad Request"),
    ]
    for data, status, reason in cases:
        with Http1Connection() as c:
            c.send(data)
            r = c.read_response()
            assert (r.status, r.reason) == (status, reason), (data[:40], r)
            assert r.body == b"" and r.header("content-length") == "0", r
            check_wire_basics(r, ("connection",))
            assert c.rest_until_eof() == b"", "the connection ends"


def test_requests_that_start_like_the_http2_preface_stay_http1():
    # "PRI * HTTP/2.0" is where the preface and an HTTP/1 request part.
    cases = [
        (b"PRI * HTTP/1.1\r\nHost: localhost\r\n\r\n", 405, NOT_ALLOWED),
        (b"POST /stop HTTP/1.1\r\n\r\n", 200, b""),
    ]
    for data, status, body in cases:
        with Http1Connection() as c:
            c.send(data)
            check_text_response(c.read_response(), status, REASONS[status], body)


def test_absolute_form_target_is_routed_by_its_path():
    r = http1("GET", "http://127.0.0.1:47890/ping?x=1")
    check_text_response(r, 200, "OK", DIGEST.encode())


if __name__ == "__main__":
    with Helper(ARGS.helper):
        run([
            test_ping_exact_bytes,
            test_route_table,
            test_head_describes_the_body_it_leaves_out,
            test_http11_keeps_the_connection_and_answers_in_order,
            test_connection_close_ends_after_the_response,
            test_http10_closes_unless_keep_alive,
            test_interim_100_only_when_start_reads_its_body,
            test_no_interim_100_on_http10,
            test_chunked_start_body_is_read,
            test_malformed_chunked_body_is_a_read_error,
            test_invalid_requests_never_reach_the_routes,
            test_requests_that_start_like_the_http2_preface_stay_http1,
            test_absolute_form_target_is_routed_by_its_path,
        ])
