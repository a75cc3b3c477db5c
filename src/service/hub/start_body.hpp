#pragma once
// The start request's body: the Content-Type gate and the StartParams decoder.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace nimbrel::hub {

struct StartParams {
    std::string path;
    std::string arg;
};

// True when a start request with this Content-Type value may have its body
// read. `content_type` is the first Content-Type header's raw value, or
// nullopt when the request has none (then the body is taken to be JSON).
bool start_content_type_accepted(std::optional<std::string_view> content_type);

// The decoder's failure: the message followed by " at line L column C".
struct DecodeError {
    std::string text;
};

// Decodes the whole body, strictly, in one pass over the buffer.
std::variant<StartParams, DecodeError> decode_start_params(std::string_view body);

}  // namespace nimbrel::hub
