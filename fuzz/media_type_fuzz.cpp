// Any Content-Type value: accepted or refused, never a crash. Letter case
// never changes the answer: type and subtype compare without it, and upper
// case keeps every token and quoted character what it was.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "service/hub/start_body.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string value(reinterpret_cast<const char*>(data), size);
    bool accepted = nimbrel::hub::start_content_type_accepted(std::string_view(value));
    for (char& c : value)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (nimbrel::hub::start_content_type_accepted(std::string_view(value)) != accepted) std::abort();
    return 0;
}
