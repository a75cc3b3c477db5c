/*
 * Checks expected_core_digest and the refusal message built by refusal_text. The message joins a
 * fixed prefix, the computed digest, a fixed middle text, the expected digest and a final period.
 * Its length follows from the pieces: 56 + 64 + 81 + 64 + 1 = 266 with a full digest, and 202 with
 * an empty one.
 */
#include "service/hub/verify.hpp"

#include <gtest/gtest.h>

#include <string>

namespace nimbrel::hub {
namespace {

// Text placed before the computed digest; its 56 bytes are the offset used in the substr checks
// below.
const std::string before_computed = "The SHA256 hash of the program requesting execution is: ";
const std::string before_expected =
    ". The helper program only allows execution of applications with the SHA256 hash: ";

TEST(ExpectedCoreDigest, IsSixtyFourLowercaseHexCharacters) {
    const std::string_view digest = expected_core_digest();
    ASSERT_EQ(digest.size(), 64u);
    // Each character must be a digit or a lowercase hex letter; uppercase letters fail.
    for (char c : digest) EXPECT_NE(std::string_view("0123456789abcdef").find(c), std::string_view::npos) << c;
}

TEST(RefusalText, FixedPiecesHaveTheirLengths) {
    EXPECT_EQ(before_computed.size(), 56u);
    EXPECT_EQ(before_expected.size(), 81u);
}

TEST(RefusalText, WithAComputedDigest) {
    const std::string computed(64, 'a');
    const std::string text = refusal_text(computed);
    EXPECT_EQ(text.size(), 266u);
    EXPECT_EQ(text, before_computed + computed + before_expected + std::string(expected_core_digest()) + ".");
}

TEST(RefusalText, WithoutAComputedDigest) {
    const std::string text = refusal_text("");
    EXPECT_EQ(text.size(), 202u);
    EXPECT_EQ(text, "The SHA256 hash of the program requesting execution is: . The helper program only "
                    "allows execution of applications with the SHA256 hash: " +
                        std::string(expected_core_digest()) + ".");
}

TEST(RefusalText, OfTheEmptyInputDigest) {
    const std::string empty_input = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
    const std::string text = refusal_text(empty_input);
    EXPECT_EQ(text.size(), 266u);
    // Offsets 56, 120 and 201 locate the computed digest, the middle text and the expected digest
    // in turn.
    EXPECT_EQ(text.substr(56, 64), empty_input);
    EXPECT_EQ(text.substr(56 + 64, 81), before_expected);
    EXPECT_EQ(text.substr(56 + 64 + 81, 64), expected_core_digest());
    EXPECT_EQ(text.back(), '.');
}

}  // namespace
}  // namespace nimbrel::hub
