/*
 * Checks a requested core executable by opening it, hashing its whole content with SHA-256 into
 * lowercase hex and comparing that text with the expected digest. On a match the caller gets the
 * still-open handle; otherwise it gets a refusal naming the computed and expected digests.
 */
#include "service/hub/verify.hpp"

#include <array>
#include <cstddef>
#include <optional>
#include <utility>

namespace nimbrel::hub {

std::string file_digest_hex(const platform::UniqueHandle& file) {
    std::array<std::byte, 4096> buffer{};
    platform::Sha256 sha256;
    for (;;) {
        const platform::ReadResult read = platform::read_file(file, buffer);
        if (read.status == platform::ReadStatus::failed) return {};
        // A zero-byte read also ends the loop, so a read that reports success but returns nothing
        // cannot keep the loop going.
        if (read.status == platform::ReadStatus::end || read.size == 0) break;
        sha256.update(std::span<const std::byte>(buffer.data(), read.size));
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    text.reserve(64);
    // Each digest byte becomes two characters, high nibble first: 0x3A gives "3a".
    for (std::uint8_t byte : sha256.finish()) {
        text += hex[byte >> 4];
        text += hex[byte & 0x0F];
    }
    return text;
}

std::string refusal_text(std::string_view computed_digest) {
    static constexpr std::string_view before_computed =
        "The SHA256 hash of the program requesting execution is: ";
    static constexpr std::string_view before_expected =
        ". The helper program only allows execution of applications with the SHA256 hash: ";
    const std::string_view expected = expected_core_digest();
    std::string text;
    // The extra 1 is room for the closing period.
    text.reserve(before_computed.size() + computed_digest.size() + before_expected.size() +
                 expected.size() + 1);
    text += before_computed;
    text += computed_digest;
    text += before_expected;
    text += expected;
    text += '.';
    return text;
}

std::variant<platform::UniqueHandle, Refused> verify_core_executable(std::string_view path) {
    std::optional<platform::UniqueHandle> file = platform::open_for_verification(path);
    const std::string computed = file ? file_digest_hex(*file) : std::string();
    // The length test means a failed read or an unopened file, both giving the empty text, never
    // counts as a match.
    if (computed.size() == 64 && computed == expected_core_digest()) return std::move(*file);
    return Refused{refusal_text(computed)};  // an opened file closes on the way out
}

}  // namespace nimbrel::hub
