#pragma once
// Making arbitrary bytes into valid UTF-8.

#include <string>

namespace nimbrel::hub {

// `text` itself (moved, not copied) when it is valid UTF-8; otherwise a copy
// in which each maximal invalid subsequence (the longest prefix of a
// well-formed sequence that cannot be completed, or a single byte that starts
// none) is replaced by U+FFFD, as WHATWG decoders do.
std::string to_valid_utf8(std::string text);

}  // namespace nimbrel::hub
