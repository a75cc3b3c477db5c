#include "service/hub/utf8.hpp"

#include <cstddef>
#include <string_view>

namespace nimbrel::hub {

namespace {

struct Sequence {
    bool valid;
    std::size_t length;  // of the valid sequence, or of the maximal invalid subpart (>= 1)
};

// The UTF-8 sequence that starts at text[at]: well-formed byte ranges as in
// Unicode's table of well-formed byte sequences.
Sequence sequence_at(std::string_view text, std::size_t at) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) return {true, 1};

    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;   // no overlong forms
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;   // no overlong forms
        if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
        return {false, 1};  // a continuation byte, C0, C1 or F5..FF
    }

    for (std::size_t i = 1; i < length; ++i) {
        if (at + i >= text.size()) return {false, i};
        const unsigned char b = byte(at + i);
        if (b < low || b > high) return {false, i};
        low = 0x80;
        high = 0xBF;
    }
    return {true, length};
}

}  // namespace

std::string to_valid_utf8(std::string text) {
    static constexpr std::string_view replacement = "\xEF\xBF\xBD";
    std::string repaired;
    std::size_t run = 0;  // start of the bytes not yet taken into `repaired`
    for (std::size_t at = 0; at < text.size();) {
        const Sequence sequence = sequence_at(text, at);
        if (!sequence.valid) {
            // Room for a few replacements and the line feed a log entry adds.
            if (run == 0) repaired.reserve(text.size() + 2 * replacement.size() + 1);
            repaired.append(text, run, at - run);
            repaired += replacement;
            run = at + sequence.length;
        }
        at += sequence.length;
    }
    if (run == 0) return text;  // nothing was replaced
    repaired.append(text, run);
    return repaired;
}

}  // namespace nimbrel::hub
