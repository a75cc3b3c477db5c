// The core's command line: the quoting table, and a round trip through a
// splitter that follows the documented CommandLineToArgvW rules.

#include "service/hub/command_line.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace nimbrel::hub {
namespace {

// How CommandLineToArgvW splits a command line (UTF-8 here; the rules only
// look at ASCII characters):
// - the program name runs up to the next double quote when it starts with
//   one, else up to the first space or tab; backslashes mean nothing in it;
// - every later argument ends at a space or tab outside double quotes;
// - 2n backslashes before a double quote give n backslashes and the quote
//   opens or closes quoting; 2n+1 give n backslashes and a literal quote;
// - backslashes before anything else are literal;
// - inside quotes, a doubled double quote gives one literal quote;
// - a pair of quotes with nothing between them is an empty argument.
std::vector<std::string> split_like_windows(std::string_view line) {
    std::vector<std::string> args;
    std::size_t i = 0;
    std::string program;
    if (i < line.size() && line[i] == '"') {
        ++i;
        while (i < line.size() && line[i] != '"') program += line[i++];
        if (i < line.size()) ++i;
    } else {
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') program += line[i++];
    }
    args.push_back(program);

    auto skip_blanks = [&] {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    };
    skip_blanks();
    while (i < line.size()) {
        std::string arg;
        bool quoted = false;
        while (i < line.size()) {
            char c = line[i];
            if (!quoted && (c == ' ' || c == '\t')) break;
            if (c == '\\') {
                std::size_t n = 0;
                while (i < line.size() && line[i] == '\\') ++n, ++i;
                if (i < line.size() && line[i] == '"') {
                    arg.append(n / 2, '\\');
                    if (n % 2 == 1) {
                        arg += '"';
                        ++i;
                    }
                } else {
                    arg.append(n, '\\');
                }
                continue;
            }
            if (c == '"') {
                if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
                    arg += '"';
                    i += 2;
                    continue;
                }
                quoted = !quoted;
                ++i;
                continue;
            }
            arg += c;
            ++i;
        }
        args.push_back(arg);
        skip_blanks();
    }
    return args;
}

struct Case {
    const char* name;
    std::string arg;
    std::string encoded_arg;  // what follows `"path" `
};

const std::vector<Case> quoting_cases = {
    {"empty", "", R"("")"},
    {"plain word", "demo", "demo"},
    {"two words", "two words", R"("two words")"},
    {"tab", "a\tb", "\"a\tb\""},
    {"quote after one backslash", R"(a\"b)", R"(a\\\"b)"},
    {"quote after two backslashes", R"(a\\"b)", R"(a\\\\\"b)"},
    {"bare quote", R"(")", R"(\")"},
    {"two quotes", R"("")", R"(\"\")"},
    {"space and two trailing backslashes", R"(a b\\)", R"("a b\\\\")"},
    {"trailing backslashes, not enclosed", R"(abc\\)", R"(abc\\)"},
    {"inner backslashes stay", R"(C:\dir one\file)", R"("C:\dir one\file")"},
    {"unc path", R"(\\server\share)", R"(\\server\share)"},
    {"quote in enclosed arg", R"(say "hi" \)", R"("say \"hi\" \\")"},
    {"quote at the end of an enclosed arg", R"(a \")", R"("a \\\"")"},
    {"line feed is not a blank", "a\nb", "a\nb"},
    {"non-ascii", "gr\xC3\xBC\xC3\x9F" "e \xE4\xB8\x96", "\"gr\xC3\xBC\xC3\x9F" "e \xE4\xB8\x96\""},
};

TEST(CommandLine, QuotingTable) {
    const std::string path = R"(C:\Program Files\Nimbrel\core.exe)";
    for (const Case& c : quoting_cases) {
        SCOPED_TRACE(c.name);
        std::string line = encode_command_line(path, c.arg);
        EXPECT_EQ(line, "\"" + path + "\" " + c.encoded_arg);
        EXPECT_EQ(split_like_windows(line), (std::vector<std::string>{path, c.arg}));
    }
}

TEST(CommandLine, PathIsWrittenUnchanged) {
    // Backslashes in the program name are not doubled, not even at its end:
    // the program name runs to the next quote whatever precedes it.
    for (std::string path : {"core", "C:\\dir\\", "\\\\?\\C:\\a b\\core.exe", ".\\rel ative\\c"}) {
        SCOPED_TRACE(path);
        std::string line = encode_command_line(path, "x");
        EXPECT_EQ(line, "\"" + path + "\" x");
        EXPECT_EQ(split_like_windows(line), (std::vector<std::string>{path, "x"}));
    }
}

TEST(CommandLine, RandomArgumentsRoundTrip) {
    // Arguments made of the characters the rules care about, mixed with
    // ordinary ones; each must come back unchanged as the second argument.
    const std::vector<std::string> pieces = {"a", " ", "\t", "\\", "\"", "\xC3\xA9", "\n", "'", "b"};
    std::mt19937 random(47890);
    std::uniform_int_distribution<std::size_t> length(0, 12);
    std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
    const std::string path = R"(C:\core dir\core.exe)";
    for (int round = 0; round < 20000; ++round) {
        std::string arg;
        for (std::size_t n = length(random); n > 0; --n) arg += pieces[pick(random)];
        std::vector<std::string> args = split_like_windows(encode_command_line(path, arg));
        ASSERT_EQ(args, (std::vector<std::string>{path, arg})) << "round " << round;
    }
}

TEST(CommandLine, ReferenceSplitterFollowsTheRules) {
    // The splitter is the oracle above, so it gets its own known answers.
    EXPECT_EQ(split_like_windows(R"(p a\\\"b "c d" e\\f "g\\" "")"),
              (std::vector<std::string>{"p", R"(a\"b)", "c d", R"(e\\f)", R"(g\)", ""}));
    EXPECT_EQ(split_like_windows(R"("p q\" "x""y")"), (std::vector<std::string>{R"(p q\)", R"(x"y)"}));
    EXPECT_EQ(split_like_windows("p \t a"), (std::vector<std::string>{"p", "a"}));
}

}  // namespace
}  // namespace nimbrel::hub
