#pragma once
// The route layer: ping, start, stop and logs, and the merged rejections.
// Knows nothing of HTTP/1 or HTTP/2: both sessions feed it the same request
// head and write the same Response.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "service/hub/start_body.hpp"

namespace nimbrel::hub {

inline constexpr std::string_view text_plain_utf8 = "text/plain; charset=utf-8";
inline constexpr std::string_view text_plain = "text/plain";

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

// The start route has passed its method, path and Content-Type checks: the
// session now reads the body (this is when an interim 100 goes out) and hands
// it to `finish_start`.
struct NeedsStartBody {};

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
