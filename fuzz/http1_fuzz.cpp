// Any bytes as an HTTP/1.x connection: the session answers with complete,
// well-formed responses in order, and ends once the client has half-closed.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "connection_harness.hpp"
#include "reply_checks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static nimbrel::fuzz::ConnectionHarness harness;
    std::string_view input(reinterpret_cast<const char*>(data), size);
    // An input that opens with the HTTP/2 preface is the other target's.
    if (input.starts_with(nimbrel::hub::http2_preface)) return 0;
    auto exchange = harness.run(input);
    if (auto fault = nimbrel::fuzz::check_http1_reply(exchange.reply))
        nimbrel::fuzz::harness_failure(fault->c_str(), exchange.reply);
    return 0;
}
