// Any frames after the HTTP/2 preface: the session answers with well-formed
// frames (one complete response per stream, or a reset), and ends once the
// client has half-closed.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "connection_harness.hpp"
#include "reply_checks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static nimbrel::fuzz::ConnectionHarness harness;
    std::string input(nimbrel::hub::http2_preface);
    input.append(reinterpret_cast<const char*>(data), size);
    auto exchange = harness.run(input);
    nimbrel::fuzz::Http2ReplyChecker checker;
    if (auto fault = checker.check(exchange.reply))
        nimbrel::fuzz::harness_failure(fault->c_str(), exchange.reply);
    return 0;
}
