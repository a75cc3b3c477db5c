// The route table and the choice of the answer when no route accepts.

#include "service/hub/routes.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "service/hub/log_ring.hpp"
#include "service/hub/supervisor.hpp"
#include "service/hub/verify.hpp"

namespace nimbrel::hub {
namespace {

using Kind = RouteRejection::Kind;

constexpr std::string_view method_not_allowed_text = "HTTP method not allowed";
constexpr std::string_view unsupported_content_type_text =
    "The request's content-type is not supported";
constexpr std::string_view body_decode_error_prefix = "Request body deserialize error: ";

// The 405 answer for a route whose method differs.
RouteRejection method_mismatch() {
    return {Kind::method_mismatch, 405, std::string(method_not_allowed_text)};
}
// A status of 0 is never sent: answer_rejection turns a path mismatch into the method refusal.
RouteRejection path_mismatch() { return {Kind::path_mismatch, 0, {}}; }

Response text_reply(std::string body) { return {200, text_plain_utf8, std::move(body)}; }
Response log_reply(std::string body) { return {200, text_plain, std::move(body)}; }

enum class RouteName { ping, start, stop, logs };

struct Route {
    std::string_view method;
    std::string_view segment;
    RouteName name;
};

// Table order matters: the first accepting route wins, and the rejections are merged in this
// order.
constexpr std::array<Route, 4> route_table{{
    {"GET", "ping", RouteName::ping},
    {"POST", "start", RouteName::start},
    {"POST", "stop", RouteName::stop},
    {"GET", "logs", RouteName::logs},
}};

// Every route starts from the start position; no route looks past its own
// segment, so the position after it is never needed.
bool segment_matches(std::string_view path, std::string_view segment) {
    // For example, "/logs/x" gives "logs", and so does "logs" with no leading slash. A trailing
    // part such as "/x" is ignored.
    std::size_t start = path.starts_with('/') ? 1 : 0;
    std::string_view rest = path.substr(start);
    return rest.substr(0, rest.find('/')) == segment;
}

// The start route is handled by the callers before this is reached, so only ping, stop and logs
// arrive here.
AcceptedRoute accepted(RouteName name) {
    switch (name) {
    case RouteName::stop:
        return {AcceptedRoute::Name::stop};
    case RouteName::logs:
        return {AcceptedRoute::Name::logs};
    default:
        return {AcceptedRoute::Name::ping};
    }
}

bool is_scheme_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '-' || c == '.';
}

}  // namespace

// A path mismatch is kept only while nothing else is held, and the next rejection replaces it. For
// example, for POST /logs: ping gives 405, start and stop are path mismatches and are dropped, and
// logs gives 405.
void MergedRejection::merge(RouteRejection later) {
    if (later.kind == Kind::path_mismatch && !held_.empty()) return;
    if (held_.size() == 1 && held_.front().kind == Kind::path_mismatch) held_.clear();
    held_.push_back(std::move(later));
}

const RouteRejection& MergedRejection::chosen() const {
    static const RouteRejection nothing = path_mismatch();
    if (held_.empty()) return nothing;
    // Ties go to the later route, hence the reverse walk with a strict
    // comparison.
    auto rank = [](const RouteRejection& r) {
        // The rank prefers any status other than 405, then the higher status. So 415 (true, 415)
        // beats a lone path mismatch (true, 0), which beats 405 (false, 405).
        return std::pair{r.status != 405, r.status};
    };
    auto best = held_.rbegin();
    for (auto it = held_.rbegin(); it != held_.rend(); ++it) {
        if (rank(*it) > rank(*best)) best = it;
    }
    return *best;
}

Response answer_rejection(const RouteRejection& rejection) {
    // A lone path mismatch cannot arise with this table (every refused request
    // fails at least two method checks); should it, it reads as the method
    // refusal rather than as a 404, which the service never sends.
    if (rejection.kind == Kind::path_mismatch) return answer_rejection(method_mismatch());
    return {rejection.status, text_plain_utf8, rejection.body};
}

std::string_view target_path(std::string_view target) {
    std::string_view path = target.substr(0, target.find('?'));
    // The absolute form (scheme://authority/path) carries its path after the
    // authority.
    if (!path.starts_with('/')) {
        std::size_t colon = path.find("://");
        if (colon != std::string_view::npos && colon > 0 &&
            std::all_of(path.begin(), path.begin() + colon, is_scheme_char)) {
            std::size_t slash = path.find('/', colon + 3);
            return slash == std::string_view::npos ? std::string_view("/") : path.substr(slash);
        }
    }
    return path;
}

std::variant<Response, NeedsStartBody, AcceptedRoute> match_route(const RequestHead& head) {
    // Every route is checked against this path, not against the raw target.
    const std::string_view path = target_path(head.target);
    // The accepting route is found first, without building the rejections
    // that only a refused request needs: they allocate, and are dropped as
    // soon as a route accepts.
    for (const Route& route : route_table) {
        if (head.method != route.method || !segment_matches(path, route.segment)) continue;
        if (route.name != RouteName::start) return accepted(route.name);
        if (start_content_type_accepted(head.content_type)) return NeedsStartBody{};
    }
    // Only a refused request reaches this point. For example, POST /start with a wrong
    // content-type collects 405, 415 and 405, and chosen() picks 415.
    MergedRejection rejection;
    for (const Route& route : route_table) {
        if (head.method != route.method) {
            rejection.merge(method_mismatch());
            continue;
        }
        if (!segment_matches(path, route.segment)) {
            rejection.merge(path_mismatch());
            continue;
        }
        if (route.name != RouteName::start) return accepted(route.name);
        if (!start_content_type_accepted(head.content_type)) {
            rejection.merge({Kind::unsupported_content_type, 415,
                             std::string(unsupported_content_type_text)});
            continue;
        }
        return NeedsStartBody{};
    }
    return answer_rejection(rejection.chosen());
}

// The stop and logs operations may block, which is why the HTTP/2 session calls this on the pool.
// Ping replies with the expected digest.
Response run_route(AcceptedRoute route, const CoreOperations& ops) {
    switch (route.name) {
    case AcceptedRoute::Name::stop:
        ops.stop();
        return text_reply({});
    case AcceptedRoute::Name::logs:
        return log_reply(ops.logs());
    case AcceptedRoute::Name::ping:
        break;
    }
    return text_reply(std::string(ops.digest));
}

// Runs an accepted route directly on the caller's thread, unlike the HTTP/2 path.
std::variant<Response, NeedsStartBody> route_request(const RequestHead& head,
                                                     const CoreOperations& ops) {
    auto matched = match_route(head);
    if (auto* route = std::get_if<AcceptedRoute>(&matched)) return run_route(*route, ops);
    if (std::holds_alternative<NeedsStartBody>(matched)) return NeedsStartBody{};
    return std::get<Response>(std::move(matched));
}

// Either failure becomes a 400 whose body is the matching prefix followed by the cause. Otherwise
// the core's start result is the plain-text reply.
Response finish_start(std::variant<BodyRead, BodyReadFailed> body, const CoreOperations& ops) {
    if (auto* failed = std::get_if<BodyReadFailed>(&body)) {
        return answer_rejection(
            {Kind::body_read_failure, 400, std::string(body_read_error_prefix) + failed->cause});
    }
    auto decoded = decode_start_params(std::get<BodyRead>(body).bytes);
    if (auto* error = std::get_if<DecodeError>(&decoded)) {
        return answer_rejection(
            {Kind::body_decode_failure, 400, std::string(body_decode_error_prefix) + error->text});
    }
    return text_reply(ops.start(std::move(std::get<StartParams>(decoded))));
}

// Built once on first call, as a function-local static. The logs operation reads the process-wide
// LogRing.
const CoreOperations& real_core_operations() {
    static const CoreOperations operations{
        [](StartParams params) { return start_core(std::move(params)); },
        [] { stop_core(); },
        [] { return joined_log_text(); },
        expected_core_digest(),
    };
    return operations;
}

}  // namespace nimbrel::hub
