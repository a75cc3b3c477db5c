/*
 * Tests the single-line error rendering. quote_escaped wraps text in double quotes and escapes
 * quotes, backslashes, C0 and C1 controls and DEL. error_class names a coarse class for an OS
 * error code, and error_line joins code, class and quoted message into one line ending in a line
 * feed. Table cases pin exact output, and one sweep over all 256 byte values checks the escaping
 * invariant without fixing its spelling.
 */
#include "service/hub/error_line.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace nimbrel::hub {
namespace {

struct QuoteCase {
    const char* name;
    std::string text;
    std::string expected;  // without the enclosing quotes
};

const QuoteCase quote_cases[] = {
    {"empty", "", ""},
    {"plain", "The operation completed successfully.", "The operation completed successfully."},
    {"double quote", "say \"hi\"", "say \\\"hi\\\""},
    {"backslash", "C:\\Windows\\", "C:\\\\Windows\\\\"},
    {"backslash before quote", "\\\"", "\\\\\\\""},
    {"line feed", "one\ntwo", "one\\ntwo"},
    {"carriage return and line feed", "one\r\ntwo", "one\\r\\ntwo"},
    {"tab", "a\tb", "a\\tb"},
    {"nul", std::string("a\0b", 3), "a\\u{0}b"},
    {"other C0 controls", "\x01\x07\x08\x0B\x0C\x1B\x1F", "\\u{1}\\u{7}\\u{8}\\u{b}\\u{c}\\u{1b}\\u{1f}"},
    {"space and tilde stay", " ~", " ~"},
    {"delete", "\x7F", "\\u{7f}"},
    {"C1 controls", "\xC2\x80" "x" "\xC2\x85" "\xC2\x9F", "\\u{80}x\\u{85}\\u{9f}"},
    {"no-break space stays", "\xC2\xA0", "\xC2\xA0"},
    {"non-ASCII letters stay", "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
     "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
    {"a lead byte at the end stays", "x\xC2", "x\xC2"},
    {"single quote stays", "it's", "it's"},
};

TEST(ErrorLineTest, QuotesAndEscapesEveryCase) {
    for (const QuoteCase& c : quote_cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(quote_escaped(c.text), "\"" + c.expected + "\"");
    }
}

TEST(ErrorLineTest, QuotedTextHoldsNoRawControlOrUnescapedQuote) {
    std::string every_byte;
    for (int b = 0; b < 256; ++b) every_byte += static_cast<char>(b);
    // The input holds every byte, including invalid UTF-8, so this checks that no raw control or
    // bare quote survives whichever decoding path each byte takes.
    std::string q = quote_escaped(every_byte);
    ASSERT_GE(q.size(), 2u);
    std::string inner = q.substr(1, q.size() - 2);
    for (std::size_t i = 0; i < inner.size(); ++i) {
        auto byte = static_cast<unsigned char>(inner[i]);
        EXPECT_FALSE(byte < 0x20 || byte == 0x7F) << "raw control byte " << int(byte) << " at " << i;
        // A backslash consumes the byte after it, so an escaped quote or backslash is skipped
        // rather than judged; a trailing lone backslash would fail the bound check.
        if (inner[i] == '\\') {
            ++i;  // the escaped character
            ASSERT_LT(i, inner.size());
        } else {
            EXPECT_NE(inner[i], '"') << "unescaped quote at " << i;
        }
    }
}

struct ClassCase {
    platform::ErrorCode code;
    const char* expected;
};

const ClassCase class_cases[] = {
    {2, "not found"},
    {3, "not found"},
    {5, "permission denied"},
    {32, "resource busy"},
    {87, "invalid input"},
    {109, "broken pipe"},
    {120, "unsupported"},
    {183, "already exists"},
    {10048, "address in use"},
    {10054, "connection reset"},
    {10061, "connection refused"},
    // The codes without a class of their own.
    {0, "other"},
    {1, "other"},
    {1063, "other"},  // ERROR_FAILED_SERVICE_CONTROLLER_CONNECT
    {1064, "other"},
    {-1, "other"},
};

TEST(ErrorLineTest, ClassifiesCommonCodes) {
    for (const ClassCase& c : class_cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(error_class(c.code), c.expected);
    }
}

struct LineCase {
    platform::ErrorCode code;
    std::string message;
    std::string expected;
};

const LineCase line_cases[] = {
    {1063, "The service process could not connect to the service controller.",
     "Error: os error 1063 (other): \"The service process could not connect to the service "
     "controller.\"\n"},
    {2, "File not found.", "Error: os error 2 (not found): \"File not found.\"\n"},
    {5, "Access denied.\r\nTry \"again\".",
     "Error: os error 5 (permission denied): \"Access denied.\\r\\nTry \\\"again\\\".\"\n"},
    {1063, "", "Error: os error 1063 (other): \"\"\n"},
    // A code above 2^31 reads as Windows shows it, not as a negative number.
    {static_cast<platform::ErrorCode>(0x80070005u), "x", "Error: os error 2147942405 (other): \"x\"\n"},
};

TEST(ErrorLineTest, RendersCodeClassAndMessageOnOneLine) {
    for (const LineCase& c : line_cases) {
        SCOPED_TRACE(c.code);
        std::string line = error_line(c.code, c.message);
        EXPECT_EQ(line, c.expected);
        // Escaping the CR and LF inside the message is what keeps the count at exactly one line
        // feed, the terminator.
        EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
        EXPECT_EQ(line.back(), '\n');
    }
}

}  // namespace
}  // namespace nimbrel::hub
