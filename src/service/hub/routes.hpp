#pragma once
// The route layer: ping, start, stop and logs, and the merged rejections.
// Knows nothing of HTTP/1 or HTTP/2: both sessions feed it the same request
// head and write the same Response.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "service/hub/start_body.hpp"

namespace nimbrel::hub {

inline constexpr std::string_view text_plain_utf8 = "text/plain; charset=utf-8";
inline constexpr std::string_view text_plain = "text/plain";

// The largest start body read; a longer one is refused before it is held.
inline constexpr std::size_t start_body_limit = 1048576;
inline constexpr std::string_view body_read_error_prefix = "Request body read error: ";
inline constexpr std::string_view body_too_large_cause = "request body exceeds 1048576 bytes";

struct Response {
    int status = 200;
    std::string_view content_type = text_plain_utf8;
    std::string body;
};

struct RequestHead {
    std::string_view method;
    std::string_view target;  // origin form, query string included
    // The first Content-Type header's value, if any.
    std::optional<std::string_view> content_type;
};

// The operations behind the routes; the real ones by default, others in tests.
struct CoreOperations {
    std::function<std::string(StartParams)> start;
    std::function<void()> stop;
    std::function<std::string()> logs;
    std::string_view digest;
};
const CoreOperations& real_core_operations();

// Why one route did not accept a request. A path mismatch has no status: it
// is never answered by itself.
struct RouteRejection {
    enum class Kind {
        method_mismatch,
        path_mismatch,
        unsupported_content_type,
        body_read_failure,
        body_decode_failure,
    };
    Kind kind = Kind::path_mismatch;
    int status = 0;
    std::string body;
};

// The rejections collected over the routes tried so far. Path mismatches
// drop out when merged with anything else.
class MergedRejection {
public:
    void merge(RouteRejection later);
    // The one that is answered: a non-405 over a 405, then the higher status,
    // then the later route.
    const RouteRejection& chosen() const;

private:
    std::vector<RouteRejection> held_;  // in route order
};

Response answer_rejection(const RouteRejection& rejection);

// The path of a request target, without its query string.
std::string_view target_path(std::string_view target);

// The start route has passed its method, path and Content-Type checks: the
// session now reads the body (this is when an interim 100 goes out) and hands
// it to `finish_start`. Once the start route got this far no later route can
// accept, and its body rejection outranks every other one, so the outcome is
// the start route's alone.
struct NeedsStartBody {};

// A route without a body accepted the request; its operation has not run
// yet. Lets a session learn whether a body is wanted before it runs an
// operation that may block.
struct AcceptedRoute {
    enum class Name { ping, stop, logs };
    Name name;
};

// Matching alone: calls no operation.
std::variant<Response, NeedsStartBody, AcceptedRoute> match_route(const RequestHead& head);

// Calls the accepted route's operation and builds its reply.
Response run_route(AcceptedRoute route, const CoreOperations& ops);

// Matching, then the accepted route's operation.
std::variant<Response, NeedsStartBody> route_request(const RequestHead& head,
                                                     const CoreOperations& ops);

struct BodyRead {
    std::string bytes;
};
struct BodyReadFailed {
    std::string cause;
};
Response finish_start(std::variant<BodyRead, BodyReadFailed> body, const CoreOperations& ops);

}  // namespace nimbrel::hub
