"""The browser guard in front of the routes: foreign Host or :authority, and
any Origin, get 403 on both protocols, before any route runs."""

from e2e_support import (H2Connection, Helper, Http1Connection, check_h2_text, check_text_response, http1,
                         parse_args, request_bytes, run, sha256_file)

ARGS = parse_args()
DIGEST = sha256_file(ARGS.core)
HOST_REFUSED = b"Request host is not allowed"
ORIGIN_REFUSED = b"Cross-origin requests are not allowed"

ALLOWED_HOSTS = ["127.0.0.1", "127.0.0.1:47890", "localhost", "LOCALHOST:47890", "LocalHost:1", "[::1]",
                 "[::1]:47890"]
FOREIGN_HOSTS = ["evil.example", "evil.example:47890", "localhost.evil.example", "127.0.0.1.nip.example",
                 "127.0.0.2:47890", "[::2]", "localhost:47890@evil.example"]


def test_http1_host_header():
    for host in ALLOWED_HOSTS:
        r = http1("GET", "/ping", [("Host", host)], host=False)
        check_text_response(r, 200, "OK", DIGEST.encode())
    for host in FOREIGN_HOSTS:
        r = http1("GET", "/ping", [("Host", host)], host=False)
        check_text_response(r, 403, "Forbidden", HOST_REFUSED)
    # No Host at all is allowed (HTTP/1.0 clients send none).
    check_text_response(http1("GET", "/ping", version="HTTP/1.0", host=False), 200, "OK", DIGEST.encode())
    # An absolute-form target names its own host.
    r = http1("GET", "http://evil.example/ping")
    check_text_response(r, 403, "Forbidden", HOST_REFUSED)


def test_http1_origin_refused_whatever_it_names():
    for origin in ["http://evil.example", "http://127.0.0.1:47890", "null"]:
        r = http1("GET", "/logs", [("Origin", origin)])
        check_text_response(r, 403, "Forbidden", ORIGIN_REFUSED)


def test_refused_requests_run_no_operation():
    # A refused start must not even look at its body: a valid-looking start
    # of a file that does not exist would otherwise answer 200 with a refusal.
    body = b'{"path":"/nonexistent/core","arg":"x"}'
    for headers in ([("Origin", "http://evil.example")], [("Host", "evil.example")]):
        with Http1Connection() as c:
            c.send(request_bytes("POST", "/start", headers + [("Content-Type", "application/json")], body,
                                 host=not any(n == "Host" for n, _ in headers)))
            r = c.read_response()
            assert r.status == 403, r
            # The connection goes on after a guarded refusal.
            c.send(request_bytes("GET", "/ping"))
            assert c.read_response().status == 200
    # A form post with no Content-Type, the browser's no-cors case.
    r = http1("POST", "/start", [("Origin", "http://evil.example")], body)
    check_text_response(r, 403, "Forbidden", ORIGIN_REFUSED)


def test_http2_authority_and_origin():
    with H2Connection() as c:
        for host in ALLOWED_HOSTS:
            check_h2_text(c.request("GET", "/ping", authority=host), 200, DIGEST.encode())
        for host in FOREIGN_HOSTS:
            check_h2_text(c.request("GET", "/ping", authority=host), 403, HOST_REFUSED)
        # A host field counts as well as :authority.
        check_h2_text(c.request("GET", "/ping", [("host", "evil.example")], authority=None), 403, HOST_REFUSED)
        check_h2_text(c.request("GET", "/ping", [("host", "localhost:47890")], authority=None), 200,
                      DIGEST.encode())
        check_h2_text(c.request("POST", "/stop", [("origin", "http://evil.example")]), 403, ORIGIN_REFUSED)


if __name__ == "__main__":
    with Helper(ARGS.helper):
        run([
            test_http1_host_header,
            test_http1_origin_refused_whatever_it_names,
            test_refused_requests_run_no_operation,
            test_http2_authority_and_origin,
        ])
