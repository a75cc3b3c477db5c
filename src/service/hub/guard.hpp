#pragma once
// The browser guard, checked before routing: only a loopback host name may
// address the service, and no cross-origin request reaches a route. Without
// it any web page could start the core through a form post, and a
// DNS-rebinding page could read the logs.

#include <optional>
#include <span>
#include <string_view>

#include "service/hub/routes.hpp"

namespace nimbrel::hub {

struct GuardInput {
    // Every Host header value, or the :authority and any Host on HTTP/2,
    // plus the authority of an absolute-form target.
    std::span<const std::string_view> hosts;
    bool has_origin = false;
};

// True for 127.0.0.1, localhost and [::1], in any letter case, with any port
// or none.
bool is_loopback_host(std::string_view host);

// The authority of an absolute-form target (scheme://authority/...), if the
// target has that form.
std::optional<std::string_view> target_authority(std::string_view target);

// The 403 refusal, or nullopt when the request may go on to the routes.
std::optional<Response> guard_request(const GuardInput& input);

}  // namespace nimbrel::hub
