#pragma once
// Verification of a requested core executable against the expected digest.

#include <string>
#include <string_view>
#include <variant>

#include "platform/platform.hpp"

namespace nimbrel::hub {

// The expected core digest: 64 lowercase hexadecimal characters, fixed at
// build time.
std::string_view expected_core_digest();

// SHA-256 of the file's content from its current position, as 64 lowercase
// hex characters; the empty text when a read fails.
std::string file_digest_hex(const platform::UniqueHandle& file);

// The reply to a start whose file does not match.
std::string refusal_text(std::string_view computed_digest);

struct Refused {
    std::string text;
};

// Accepted: the open, verified file (nobody can change it while it is held).
std::variant<platform::UniqueHandle, Refused> verify_core_executable(std::string_view path);

}  // namespace nimbrel::hub
