// Any method, target, Content-Type and body through the route layer, with
// operations that do nothing: every request gets exactly one well-formed
// reply.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "service/hub/routes.hpp"

namespace {

const nimbrel::hub::CoreOperations& fake_operations() {
    static const nimbrel::hub::CoreOperations ops{
        [](nimbrel::hub::StartParams p) { return p.path + p.arg; },
        [] {},
        [] { return std::string("a\n\nb\n"); },
        "0000000000000000000000000000000000000000000000000000000000000000",
    };
    return ops;
}

// Splits the input at its first three NULs: method, target, content type,
// body. A missing content type stands for no header.
std::string_view take(std::string_view& in, bool& found) {
    auto nul = in.find('\0');
    found = nul != std::string_view::npos;
    auto part = in.substr(0, found ? nul : in.size());
    in.remove_prefix(found ? nul + 1 : in.size());
    return part;
}

void check(const nimbrel::hub::Response& r) {
    if (r.status != 200 && r.status != 400 && r.status != 405 && r.status != 415) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    bool found = false;
    nimbrel::hub::RequestHead head;
    head.method = take(in, found);
    head.target = take(in, found);
    auto content_type = take(in, found);
    if (found) head.content_type = content_type;
    auto routed = nimbrel::hub::route_request(head, fake_operations());
    if (auto* response = std::get_if<nimbrel::hub::Response>(&routed)) {
        check(*response);
    } else {
        check(nimbrel::hub::finish_start(nimbrel::hub::BodyRead{std::string(in)}, fake_operations()));
    }
    return 0;
}
