"""The start body is bounded at 1,048,576 bytes, declared or received: the
refusal is a body read error, nothing past it is read, and no interim 100
goes out for a body declared too long."""

from e2e_support import (H2Connection, Helper, Http1Connection, check_h2_text, check_text_response, parse_args,
                         request_bytes, run, sha256_file)

ARGS = parse_args()
DIGEST = sha256_file(ARGS.core)
LIMIT = 1048576
TOO_LARGE = b"Request body read error: request body exceeds 1048576 bytes"
JSON = [("Content-Type", "application/json")]
# A body of white space only: read whole, it fails to decode at its very end,
# which shows that every byte was read.
AT_LIMIT_DECODED = b"Request body deserialize error: EOF while parsing a value at line 1 column 1048576"


def test_http1_declared_over_the_limit():
    for expect in ([], [("Expect", "100-continue")]):
        with Http1Connection() as c:
            c.send(request_bytes("POST", "/start", JSON + expect + [("Content-Length", str(LIMIT + 1))]))
            first = c.read_head_bytes()
            assert b"100 Continue" not in first, first
            c.buffer = first + c.buffer
            r = c.read_response()
            check_text_response(r, 400, "Bad Request", TOO_LARGE)
            assert r.header("connection") == "close", r
            # The unread body cannot be told from a next request: the connection ends.
            c.send(request_bytes("GET", "/ping"))
            assert b"HTTP/1.1 200" not in c.rest_until_eof()


def test_http1_declared_at_the_limit_is_read():
    with Http1Connection() as c:
        c.send(request_bytes("POST", "/start", JSON + [("Expect", "100-continue"),
                                                       ("Content-Length", str(LIMIT))]))
        assert c.read_head_bytes() == b"HTTP/1.1 100 Continue\r\n\r\n"
        c.send(b" " * LIMIT)
        check_text_response(c.read_response(), 400, "Bad Request", AT_LIMIT_DECODED)
        c.send(request_bytes("GET", "/ping"))
        assert c.read_response().status == 200


def chunked(body, size=65536):
    out = b""
    for i in range(0, len(body), size):
        piece = body[i:i + size]
        out += b"%x\r\n" % len(piece) + piece + b"\r\n"
    return out + b"0\r\n\r\n"


def test_http1_streamed_over_the_limit():
    with Http1Connection() as c:
        c.send(request_bytes("POST", "/start", JSON + [("Transfer-Encoding", "chunked")]) + chunked(b" " * (LIMIT + 1)))
        r = c.read_response()
        check_text_response(r, 400, "Bad Request", TOO_LARGE)
        assert r.header("connection") == "close", r
        assert b"HTTP/1.1" not in c.rest_until_eof()


def test_http1_streamed_at_the_limit_is_read():
    with Http1Connection() as c:
        c.send(request_bytes("POST", "/start", JSON + [("Transfer-Encoding", "chunked")]) + chunked(b" " * LIMIT))
        check_text_response(c.read_response(), 400, "Bad Request", AT_LIMIT_DECODED)
        c.send(request_bytes("GET", "/ping"))
        assert c.read_response().status == 200


def test_http1_large_body_on_another_route_is_not_a_start_body():
    # Only the start body is bounded this way; a large body on stop is skipped.
    with Http1Connection() as c:
        c.send(request_bytes("POST", "/stop", [("Content-Length", str(LIMIT + 1))]) + b"x" * (LIMIT + 1))
        r = c.read_response()
        check_text_response(r, 200, "OK", b"")


def test_http2_declared_over_the_limit():
    with H2Connection() as c:
        sid = c.start_request("POST", "/start", [("content-type", "application/json"),
                                                 ("content-length", str(LIMIT + 1))], end_stream=False)
        (r,) = c.wait(sid)
        check_h2_text(r, 400, TOO_LARGE)
        check_h2_text(c.request("GET", "/ping"), 200, DIGEST.encode())


def test_http2_streamed_over_the_limit():
    with H2Connection() as c:
        sid = c.start_request("POST", "/start", [("content-type", "application/json")], end_stream=False)
        c.send_body(sid, b" " * (LIMIT + 1))
        (r,) = c.wait(sid)
        check_h2_text(r, 400, TOO_LARGE)
        check_h2_text(c.request("GET", "/ping"), 200, DIGEST.encode())


def test_http2_at_the_limit_is_read():
    with H2Connection() as c:
        r = c.request("POST", "/start", [("content-type", "application/json")], b" " * LIMIT)
        check_h2_text(r, 400, AT_LIMIT_DECODED)


if __name__ == "__main__":
    with Helper(ARGS.helper):
        run([
            test_http1_declared_over_the_limit,
            test_http1_declared_at_the_limit_is_read,
            test_http1_streamed_over_the_limit,
            test_http1_streamed_at_the_limit_is_read,
            test_http1_large_body_on_another_route_is_not_a_start_body,
            test_http2_declared_over_the_limit,
            test_http2_streamed_over_the_limit,
            test_http2_at_the_limit_is_read,
        ])
