// The Host and Origin checks in front of the routes.

#include "service/hub/guard.hpp"

#include <algorithm>
#include <array>

namespace nimbrel::hub {
namespace {

// The plain-text bodies of the two 403 refusals.
constexpr std::string_view host_refused_text = "Request host is not allowed";
constexpr std::string_view origin_refused_text = "Cross-origin requests are not allowed";

// Case folding covers ASCII letters only; every other byte must match exactly, and the lengths
// must be equal first.
bool iequals(std::string_view a, std::string_view b) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

// Any run of digits passes, including an empty one, so "localhost:" is accepted.
bool is_port(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool is_loopback_host(std::string_view host) {
    std::string_view name = host;
    std::string_view rest;
    // A bracketed IPv6 host keeps its brackets in `name` so that it can match "[::1]"; a host with
    // no ']' is refused. Otherwise the first colon splits it: "localhost:8080" gives "localhost"
    // and ":8080".
    if (host.starts_with('[')) {
        std::size_t close = host.find(']');
        if (close == std::string_view::npos) return false;
        name = host.substr(0, close + 1);
        rest = host.substr(close + 1);
    } else if (std::size_t colon = host.find(':'); colon != std::string_view::npos) {
        name = host.substr(0, colon);
        rest = host.substr(colon);
    }
    // Whatever follows the name must be a colon followed by digits, so "[::1]x" and
    // "localhost:80a" are refused.
    if (!rest.empty() && !(rest.front() == ':' && is_port(rest.substr(1)))) return false;
    constexpr std::array<std::string_view, 3> allowed{"127.0.0.1", "localhost", "[::1]"};
    return std::any_of(allowed.begin(), allowed.end(),
                       [&](std::string_view a) { return iequals(name, a); });
}

std::optional<std::string_view> target_authority(std::string_view target) {
    if (target.starts_with('/')) return std::nullopt;
    std::size_t colon = target.find("://");
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    std::string_view after = target.substr(colon + 3);
    return after.substr(0, after.find_first_of("/?#"));
}

std::optional<Response> guard_request(const GuardInput& input) {
    // An empty Host names no host at all, like a missing one.
    bool host_refused = std::any_of(input.hosts.begin(), input.hosts.end(), [](std::string_view h) {
        // A single non-loopback value refuses the whole request. Because empty values are skipped,
        // a list holding only empty values passes.
        return !h.empty() && !is_loopback_host(h);
    });
    if (host_refused) return Response{403, text_plain_utf8, std::string(host_refused_text)};
    // The Host check runs first, so a request that fails both checks gets the host refusal text.
    if (input.has_origin) return Response{403, text_plain_utf8, std::string(origin_refused_text)};
    return std::nullopt;
}

}  // namespace nimbrel::hub
