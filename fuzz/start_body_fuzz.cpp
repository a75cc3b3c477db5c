// Any body: the decoder returns a record or an error text with a position,
// and never reads outside the buffer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "service/hub/start_body.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);
    auto outcome = nimbrel::hub::decode_start_params(body);
    if (auto* error = std::get_if<nimbrel::hub::DecodeError>(&outcome)) {
        // Every failure names its place.
        if (error->text.find(" at line ") == std::string::npos) std::abort();
    }
    return 0;
}
