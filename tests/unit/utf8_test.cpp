/*
 * Checks to_valid_utf8, which keeps well-formed UTF-8 unchanged and replaces each maximal invalid
 * subsequence with U+FFFD, as the table below lays out. The table runs as a parameterized suite
 * whose test names come from each case's label. A separate test checks that valid input passed by
 * move comes back in the same buffer.
 */
#include "service/hub/utf8.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace nimbrel::hub {
namespace {

// Adjacent string literals concatenate, so R R R in an expectation means three separate
// replacement characters.
#define R "\xEF\xBF\xBD"  // U+FFFD

struct Utf8Case {
    // Human-readable label, turned into the generated test name.
    const char* name;
    // std::string rather than a C string, so inputs and expectations may contain NUL bytes, as in
    // the nul case.
    std::string input;
    std::string expected;
};

// Each maximal invalid subsequence becomes one U+FFFD.
const Utf8Case utf8_cases[] = {
    {"empty", "", ""},
    {"ascii", "plain text", "plain text"},
    {"nul is valid", std::string("a\0b", 3), std::string("a\0b", 3)},
    {"two bytes", "\xC3\xA9", "\xC3\xA9"},
    {"three bytes", "\xE2\x82\xAC", "\xE2\x82\xAC"},
    {"four bytes", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    {"last before surrogates", "\xED\x9F\xBF", "\xED\x9F\xBF"},
    {"first after surrogates", "\xEE\x80\x80", "\xEE\x80\x80"},
    {"highest code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
    {"overlong two-byte C0", "\xC0\x80", R R},
    {"overlong two-byte C1", "\xC1\xBF", R R},
    {"overlong three-byte", "\xE0\x80\x80", R R R},
    {"overlong three-byte high", "\xE0\x9F\xBF", R R R},
    {"overlong four-byte", "\xF0\x80\x80\x80", R R R R},
    {"overlong four-byte high", "\xF0\x8F\xBF\xBF", R R R R},
    {"surrogate D800", "\xED\xA0\x80", R R R},
    {"surrogate DFFF", "\xED\xBF\xBF", R R R},
    {"surrogate pair", "\xED\xA0\x80\xED\xB0\x80", R R R R R R},
    {"truncated two-byte at end", "ab\xC3", "ab" R},
    {"truncated three-byte at end", "\xE2\x82", R},
    {"truncated three-byte inside", "a\xE2\x82" "b", "a" R "b"},
    {"truncated three-byte before ascii", "\xE2\x82\x41", R "A"},
    {"truncated four-byte", "\xF0\x9F\x98", R},
    {"truncated four-byte then valid", "\xF0\x9F\x98\xC3\xA9", R "\xC3\xA9"},
    {"above U+10FFFF with F4", "\xF4\x90\x80\x80", R R R R},
    {"above U+10FFFF with F5", "\xF5\x80\x80\x80", R R R R},
    {"above U+10FFFF with F7", "\xF7\xBF\xBF\xBF", R R R R},
    {"five-byte form", "\xF8\x88\x80\x80\x80", R R R R R},
    {"lone continuation", "\x80", R},
    {"lone continuation BF", "\xBF", R},
    {"two continuations", "a\x80\x80" "b", "a" R R "b"},
    {"FF", "\xFF", R},
    {"FF FE", "\xFF\xFE", R R},
    {"FF inside text", "one\xFFtwo", "one" R "two"},
    // The example of the Unicode Standard's U+FFFD substitution practice.
    {"mixed", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
     "a" R R R "b" R "c" R R "d"},
};

#undef R

class Utf8Table : public testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Table, ReplacesEachMaximalInvalidSubsequence) {
    EXPECT_EQ(to_valid_utf8(GetParam().input), GetParam().expected);
}

// Parameter names may hold only letters, digits and underscores, so every other character becomes
// '_'; "nul is valid" becomes nul_is_valid.
INSTANTIATE_TEST_SUITE_P(Cases, Utf8Table, testing::ValuesIn(utf8_cases),
                         [](const testing::TestParamInfo<Utf8Case>& info) {
                             std::string name;
                             // std::isalnum needs a non-negative value, hence the cast to unsigned
                             // char.
                             for (char c : std::string(info.param.name))
                                 name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             return name;
                         });

// The 1000 bytes exceed any small-string buffer, so the string owns heap storage whose address can
// be compared after the move.
TEST(Utf8, ValidTextIsReturnedWithoutCopying) {
    std::string text(1000, 'x');
    text += "\xE2\x82\xAC";
    const char* storage = text.data();
    std::string result = to_valid_utf8(std::move(text));
    // An equal pointer means the valid text was moved through rather than copied.
    EXPECT_EQ(result.data(), storage);
    EXPECT_EQ(result.size(), 1003u);
}

}  // namespace
}  // namespace nimbrel::hub
