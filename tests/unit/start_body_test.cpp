/*
 * Table-driven tests for the start-request gate: start_content_type_accepted decides whether a
 * Content-Type header value, or its absence, is allowed, and decode_start_params turns a JSON body
 * into StartParams or a DecodeError. Accepted bodies go through expect_decoded, which compares
 * both fields byte for byte. Refused bodies go through expect_failure, which compares the whole
 * error text, including its line and column. alternating_nesting builds bracket towers thousands
 * of levels deep to exercise closer checks and the skipping of very deep unknown values. Each case
 * runs under SCOPED_TRACE, so a failing entry names its input.
 */
#include "service/hub/start_body.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace nimbrel::hub {
namespace {

using namespace std::string_view_literals;

// ---------------------------------------------------------------------------
// Content-Type gate

struct ContentTypeCase {
    // std::nullopt stands for a request that carries no Content-Type header at all.
    std::optional<std::string_view> value;
    // Whether the gate should let the request through.
    bool accepted;
};

TEST(StartContentType, AcceptsOnlyStrictApplicationJson) {
    // The cases pin these rules. No header is accepted. Type and subtype compare
    // case-insensitively. The subtype must be json itself, optionally followed by a "+suffix".
    // Parameters follow ';' with spaces allowed after it but not before it or around '='. A value
    // is a token or a nonempty quoted string that may hold spaces and ';'. One trailing ';' is
    // tolerated. Empty parameters, whitespace at either end, tabs, non-ASCII bytes, DEL, other
    // control bytes and lists of types are all refused.
    const ContentTypeCase cases[] = {
        {std::nullopt, true},
        {"application/json", true},
        {"Application/JSON", true},
        {"application/json;charset=utf-8", true},
        {"application/json; charset=latin1", true},
        {"application/json;", true},
        {"application/json+zip", true},
        {"APPLICATION/Json+Zip", true},
        {"application/json;a=b;", true},
        {"application/json;  a=b;c=d", true},
        {"application/json;a=", true},
        {R"(application/json; charset="utf-8")", true},
        {R"(application/json; a="x y;z"  ;b=c)", true},
        {R"(application/json;a="\")", true},
        {"application/json+", true},  // the last "+" starts an (empty) suffix

        {"text/plain", false},
        {"application/problem+json", false},
        {"application/x-json", false},
        {"*/*", false},
        {"application/json ; charset=utf-8", false},
        {"application/json; charset", false},
        {"application/json; charset=utf-8\xC3\xA9", false},
        {"application/json\x7F", false},
        {"application/json\x01", false},
        {"", false},
        {"application", false},
        {"application/", false},
        {"/json", false},
        {"application /json", false},
        {"application/ json", false},
        {" application/json", false},
        {"application/json ", false},
        {"application/json\t", false},
        {"application/json;charset =utf-8", false},
        {"application/json;charset= utf-8", false},
        {"application/json;=utf-8", false},
        {"application/json;a=;b=c", false},
        {"application/json;a= ", false},
        {"application/json;;", false},
        {"application/json; ", false},
        {"application/json;a=b ;c=d", false},
        {"application/json;a=b c", false},
        {R"(application/json;a="")", false},
        {R"(application/json;a="x)", false},
        {R"(application/json;a="x"y)", false},
        {"application/json;a=\"x\ty\"", false},
        {"application/+json", false},
        {"application/jsonx", false},
        {"application/json,text/plain", false},
    };
    // EXPECT_EQ does not stop the loop, so every case is reported even after a mismatch.
    for (const auto& c : cases) {
        // An absent header has no text of its own, so the trace shows a placeholder instead.
        SCOPED_TRACE(c.value ? std::string(*c.value) : std::string("<no header>"));
        EXPECT_EQ(start_content_type_accepted(c.value), c.accepted);
    }
}

// ---------------------------------------------------------------------------
// Decoding: accepted bodies

struct DecodedCase {
    // Raw request body as handed to the decoder.
    std::string_view body;
    // Expected decoded path; a case built with the sv literal keeps embedded NUL bytes that a
    // plain C string literal would cut off.
    std::string_view path;
    // Expected decoded arg, compared as raw bytes after all escapes are resolved.
    std::string_view arg;
};

// Decodes the body and checks both fields; a failed ASSERT_NE returns only from this helper, so
// the calling loop goes on to the next case.
void expect_decoded(std::string_view body, std::string_view path, std::string_view arg) {
    // Only the first 200 bytes are traced, so bodies thousands of brackets deep do not flood the
    // log.
    SCOPED_TRACE(std::string(body.substr(0, 200)));
    const auto result = decode_start_params(body);
    const auto* params = std::get_if<StartParams>(&result);
    // When the variant holds a DecodeError instead, its text is printed to show why decoding was
    // refused.
    ASSERT_NE(params, nullptr) << std::get<DecodeError>(result).text;
    EXPECT_EQ(params->path, path);
    EXPECT_EQ(params->arg, arg);
}

// Both body shapes decode: an object with keys path and arg in any order, or a two-element list
// read as path then arg. Keys match after escape decoding. Unknown members of any kind are
// skipped, even when repeated. Escapes, including surrogate pairs in either hex case, become
// UTF-8. Surrounding JSON whitespace is ignored. Near-miss keys such as pat, args, an empty key or
// path followed by NUL count as unknown.
TEST(StartBodyDecode, AcceptsWellFormedBodies) {
    const DecodedCase cases[] = {
        {R"({"path":"C:\\core.exe","arg":"-d"})", R"(C:\core.exe)", "-d"},
        {R"(["C:\\core.exe","-d"])", R"(C:\core.exe)", "-d"},
        {R"({"p\u0061th":"a","arg":"b"})", "a", "b"},
        {R"({"path":"a","arg":"b","extra":{"deep":[1,2,{"x":null}]},"extra":true})", "a", "b"},
        {R"({"path":"a","arg":"b\u00e9"})", "a", "b\xC3\xA9"},
        {R"({"path":"a","arg":"\ud83d\ude00"})", "a", "\xF0\x9F\x98\x80"},
        {R"({"path":"a","arg":"\uD83D\uDE00"})", "a", "\xF0\x9F\x98\x80"},
        {" \t\r\n{ \"arg\" : \"x\" ,\n\"path\"\r:\t\"y\" } \n \n", "y", "x"},
        {" [ \"a\" ,\n \"b\" ] \r\n", "a", "b"},
        {R"({"path":"","arg":""})", "", ""},
        {R"(["",""])", "", ""},
        {R"({"path":"\"\\\/\b\f\n\r\t","arg":"x"})", "\"\\/\b\f\n\r\t", "x"},
        {R"({"path":"a\u0000b","arg":"\u007f\u0800"})", "a\0b"sv, "\x7F\xE0\xA0\x80"},
        // Raw UTF-8 of one to four bytes passes through unchanged.
        {"{\"path\":\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\",\"arg\":\"\x7F\"}",
         "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\x7F"},
        // Skipped values: every kind, and strings checked for syntax only.
        {R"({"n":-0,"f":1.5e-3,"g":1E+2,"h":0.0e-0,"big":1e99999,"i":-12345678901234567890123,)"
         R"("s":"\udc00\ud800x","e":[],"o":{},"t":[true,false,null,"",{"":[]}],)"
         R"("path":"a","arg":"b"})",
         "a", "b"},
        {"{\"x\":\"\xFF\xC0\",\"path\":\"a\",\"arg\":\"b\"}", "a", "b"},
        {R"({"path":"a","arg":"b","path\u0000":1,"pat":2,"args":3,"":4})", "a", "b"},
        {R"({"arg":"z","path":"y"})", "y", "z"},
    };
    // Each entry is checked on its own; a refused body fails only its own case.
    for (const auto& c : cases) {
        expect_decoded(c.body, c.path, c.arg);
    }
}

// Alternating lists and objects deep enough to leave the inline bracket
// bits, so the kind of every closer is checked across the spill boundary.
std::string alternating_nesting(std::size_t depth) {
    // Openers are appended in order, while each closer is pushed to the front of close, so the two
    // strings mirror each other.
    std::string open;
    std::string close;
    for (std::size_t i = 0; i < depth; ++i) {
        // Every third level, starting with the first, is an object holding the single key "k"; the
        // others are lists. For depth 3 this yields {"k":[[7]]}.
        open += (i % 3 == 0) ? "{\"k\":" : "[";
        close.insert(close.begin(), (i % 3 == 0) ? '}' : ']');
    }
    // The number 7 fills the innermost slot, so the result is one complete, valid JSON value.
    return open + "7" + close;
}

// The tower sits under an unknown key, so the decoder must walk all 20000 levels and still find
// the path and arg that follow it.
TEST(StartBodyDecode, SkipsDeeplyNestedUnknownMembers) {
    const std::string deep = alternating_nesting(20000);
    expect_decoded("{\"x\":" + deep + ",\"path\":\"a\",\"arg\":\"b\"}", "a", "b");
}

// ---------------------------------------------------------------------------
// Decoding: refused bodies, with their exact text

struct FailureCase {
    std::string_view body;
    // Exact expected DecodeError text, position suffix included.
    std::string_view text;
};

// Decodes the body, requires a DecodeError and compares its whole text, so both the wording and
// the reported line and column are pinned.
void expect_failure(std::string_view body, std::string_view text) {
    SCOPED_TRACE(std::string(body.substr(0, 200)));
    const auto result = decode_start_params(body);
    const auto* error = std::get_if<DecodeError>(&result);
    // A body that decodes stops only this helper call; the loop continues.
    ASSERT_NE(error, nullptr) << "decoded although it should fail";
    EXPECT_EQ(error->text, text);
}

TEST(StartBodyDecode, ReportsDocumentedExamples) {
    const FailureCase cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"  ", "EOF while parsing a value at line 1 column 2"},
        {"\n", "EOF while parsing a value at line 2 column 0"},
        {R"({"path":"C:\\core.exe"})", "missing field `arg` at line 1 column 23"},
        {"{}", "missing field `path` at line 1 column 2"},
        {R"({"path":"a"})", "missing field `arg` at line 1 column 12"},
        {R"({"arg":"a"})", "missing field `path` at line 1 column 11"},
        {R"({"path":"a","path":"b","arg":"c"})", "duplicate field `path` at line 1 column 18"},
        {R"({"path":5,"arg":"b"})",
         "invalid type: integer `5`, expected a string at line 1 column 9"},
        {R"({"path":[],"arg":"b"})",
         "invalid type: sequence, expected a string at line 1 column 8"},
        {R"({"path":null,"arg":"b"})",
         "invalid type: null, expected a string at line 1 column 12"},
        {R"("x")", R"(invalid type: string "x", expected struct StartParams at line 1 column 3)"},
        {"7", "invalid type: integer `7`, expected struct StartParams at line 1 column 1"},
        {"[]", "invalid length 0, expected struct StartParams with 2 elements at line 1 column 2"},
        {R"(["a"])",
         "invalid length 1, expected struct StartParams with 2 elements at line 1 column 5"},
        {R"(["a","b","c"])", "trailing characters at line 1 column 10"},
        {R"({"path":"a","arg":"b",})", "trailing comma at line 1 column 23"},
        {R"({"path":"a","arg":"b"} x)", "trailing characters at line 1 column 24"},
        {R"({"Path":"a","arg":"b"})", "missing field `path` at line 1 column 22"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {"{\"path\"\n5}", "expected `:` at line 2 column 1"},
        {R"({"path":"a","arg":"\udc00"})",
         "lone leading surrogate in hex escape at line 1 column 25"},
    };
    for (const auto& c : cases) {
        expect_failure(c.body, c.text);
    }
}

TEST(StartBodyDecode, ReportsEachSyntaxMessageWithItsPosition) {
    const FailureCase cases[] = {
        // The body ends early: always at its length.
        {"{", "EOF while parsing an object at line 1 column 1"},
        {R"({"path")", "EOF while parsing an object at line 1 column 7"},
        {R"({"path":"a")", "EOF while parsing an object at line 1 column 11"},
        {R"({"path":"a","arg":"b","x":{"a":1)", "EOF while parsing an object at line 1 column 32"},
        {R"({"x":{"a":1,)", "EOF while parsing an object at line 1 column 12"},
        {R"({"x":{"a")", "EOF while parsing an object at line 1 column 9"},
        {"[", "EOF while parsing a list at line 1 column 1"},
        {R"(["a")", "EOF while parsing a list at line 1 column 4"},
        {"[\"a\",\"b\"\n", "EOF while parsing a list at line 2 column 0"},
        {R"({"x":[1)", "EOF while parsing a list at line 1 column 7"},
        {R"({"x":[1,)", "EOF while parsing a list at line 1 column 8"},
        {R"({"x":[)", "EOF while parsing a list at line 1 column 6"},
        {R"("abc)", "EOF while parsing a string at line 1 column 4"},
        {R"({"pa)", "EOF while parsing a string at line 1 column 4"},
        {R"({"path":"a\)", "EOF while parsing a string at line 1 column 11"},
        {R"({"path":"a\u12)", "EOF while parsing a string at line 1 column 14"},
        {R"({"path":"\ud800)", "EOF while parsing a string at line 1 column 15"},
        {R"({"path":"\ud800\)", "EOF while parsing a string at line 1 column 16"},
        {R"({"x":"\u00)", "EOF while parsing a string at line 1 column 10"},
        {R"({"path":)", "EOF while parsing a value at line 1 column 8"},
        {R"({"path":"a",)", "EOF while parsing a value at line 1 column 12"},
        {R"(["a",)", "EOF while parsing a value at line 1 column 5"},
        {R"({"x": )", "EOF while parsing a value at line 1 column 6"},
        {"tru", "EOF while parsing a value at line 1 column 3"},
        {R"({"x":nul)", "EOF while parsing a value at line 1 column 8"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {R"({"x":1e-)", "EOF while parsing a value at line 1 column 8"},

        // An unexpected byte: just after it.
        {R"({"path" "a"})", "expected `:` at line 1 column 9"},
        {R"({"x":{"a" 1}})", "expected `:` at line 1 column 11"},
        {R"(["a" "b"])", "expected `,` or `]` at line 1 column 6"},
        {R"({"x":[1 2]})", "expected `,` or `]` at line 1 column 9"},
        {R"({"x":[1}})", "expected `,` or `]` at line 1 column 8"},
        {R"({"path":"a" "arg":"b"})", "expected `,` or `}` at line 1 column 13"},
        {R"({"x":{"a":1]})", "expected `,` or `}` at line 1 column 12"},
        {"nulx", "expected ident at line 1 column 4"},
        {R"({"path":tru e})", "expected ident at line 1 column 12"},
        {R"({"x":fa1se})", "expected ident at line 1 column 8"},
        {"x", "expected value at line 1 column 1"},
        {R"({"path":})", "expected value at line 1 column 9"},
        {R"({"x":[}})", "expected value at line 1 column 7"},
        {R"({"x":+1})", "expected value at line 1 column 6"},
        {R"({"x":'a'})", "expected value at line 1 column 6"},
        {"[,\"b\"]", "expected value at line 1 column 2"},
        {R"({"path":"\x"})", "invalid escape at line 1 column 11"},
        {R"("\u12G4")", "invalid escape at line 1 column 7"},
        {R"({"x":"\a"})", "invalid escape at line 1 column 8"},
        {R"({"x":"\u00zz"})", "invalid escape at line 1 column 12"},
        {"01", "invalid number at line 1 column 2"},
        {"-x", "invalid number at line 1 column 2"},
        {"1.x", "invalid number at line 1 column 3"},
        {"1ex", "invalid number at line 1 column 3"},
        {"1e+}", "invalid number at line 1 column 4"},
        {R"({"path":-})", "invalid number at line 1 column 10"},
        {R"({"x":-01})", "invalid number at line 1 column 8"},
        {R"({"x":[1.e5]})", "invalid number at line 1 column 9"},
        {R"({"x":1 .5})", "expected `,` or `}` at line 1 column 8"},
        {"1e400", "number out of range at line 1 column 5"},
        {R"({"path":-1.5e309,"arg":"b"})", "number out of range at line 1 column 16"},
        {R"(["a",1e99999999999999999999])", "number out of range at line 1 column 27"},
        {"\"\xFF\"", "invalid unicode code point at line 1 column 3"},
        {"{\"path\":\"a\xC3(\",\"arg\":\"b\"}", "invalid unicode code point at line 1 column 13"},
        {"{\"\xC3\":1}", "invalid unicode code point at line 1 column 4"},
        {"[\"\xED\xA0\x80\",\"b\"]", "invalid unicode code point at line 1 column 6"},
        {"[\"\xC0\xAF\",\"b\"]", "invalid unicode code point at line 1 column 5"},
        {"[\"\xF4\x90\x80\x80\",\"b\"]", "invalid unicode code point at line 1 column 7"},
        {"[\"\xE2\x82\",\"b\"]", "invalid unicode code point at line 1 column 5"},
        {"[\"\xE2\x82\\u00e9\",\"b\"]", "invalid unicode code point at line 1 column 11"},
        {"[\"\xFF\\q\"]", "invalid escape at line 1 column 5"},
        {"[\"\xFF\x01\"]", "control character (\\u0000-\\u001F) found while parsing a string at "
                           "line 1 column 4"},
        {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at "
                      "line 1 column 3"},
        {"{\"x\":\"\t\"}", "control character (\\u0000-\\u001F) found while parsing a string at "
                           "line 1 column 7"},
        {"{\"path\":\"a\nb\"}", "control character (\\u0000-\\u001F) found while parsing a "
                                "string at line 2 column 0"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"{,}", "key must be a string at line 1 column 2"},
        {R"({"path":"a",1})", "key must be a string at line 1 column 13"},
        {R"({"x":{1:2}})", "key must be a string at line 1 column 7"},
        {R"({"x":{"a":1,2}})", "key must be a string at line 1 column 13"},
        {R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
        {R"(["\ud800\u0041","b"])", "lone leading surrogate in hex escape at line 1 column 14"},
        {R"(["\ud800\ud800","b"])", "lone leading surrogate in hex escape at line 1 column 14"},
        {R"({"\udfff":1})", "lone leading surrogate in hex escape at line 1 column 8"},
        {R"("\ud800")", "unexpected end of hex escape at line 1 column 8"},
        {R"(["\ud800\n"])", "unexpected end of hex escape at line 1 column 10"},
        {R"(["\ud800x"])", "unexpected end of hex escape at line 1 column 9"},
        {R"(["a",])", "trailing comma at line 1 column 6"},
        {R"(["a","b",])", "trailing comma at line 1 column 10"},
        {"[\"a\",\"b\", \n]", "trailing comma at line 2 column 1"},
        {R"({"x":[1,]})", "trailing comma at line 1 column 9"},
        {R"({"x":{"a":1, }})", "trailing comma at line 1 column 14"},
        {R"({"path":"a", })", "trailing comma at line 1 column 14"},
        {R"(["a","b" x])", "trailing characters at line 1 column 10"},
        {R"(["a","b",)", "trailing characters at line 1 column 9"},
        {R"(["a","b", 1])", "trailing characters at line 1 column 11"},
        {R"({"path":"a","arg":"b"}})", "trailing characters at line 1 column 23"},
        {"[\"a\",\"b\"]\n\n  ]", "trailing characters at line 3 column 3"},
    };
    for (const auto& c : cases) {
        expect_failure(c.body, c.text);
    }
}

// A repeated key is refused as soon as the key ends, before its value is read. Values of the wrong
// kind are named by kind, with scalars echoed. A string body is echoed with its control characters
// escaped. A number counts as an integer when it fits 64 bits, signed or unsigned, and otherwise
// as a float, with -0 counted as a float. So 18446744073709551615 is an integer, while one more
// becomes 18446744073709551616.0. The "7 x" case shows a wrong body kind outranks trailing
// characters.
TEST(StartBodyDecode, ReportsFieldMessages) {
    const FailureCase cases[] = {
        {R"({"path":"a","arg":"b","arg":"c"})", "duplicate field `arg` at line 1 column 27"},
        // The repeated key is refused before its (here missing) value is read.
        {R"({"arg":"a","arg")", "duplicate field `arg` at line 1 column 16"},
        {R"({"path":"a","p\u0061th")", "duplicate field `path` at line 1 column 23"},
        {R"({"x":1,"x":2})", "missing field `path` at line 1 column 13"},
        {"{\n\"path\":\"a\"\n}", "missing field `arg` at line 3 column 1"},
        {"[ ]", "invalid length 0, expected struct StartParams with 2 elements at line 1 column 3"},
        {"[\"a\"\n]",
         "invalid length 1, expected struct StartParams with 2 elements at line 2 column 1"},
        // Field values of every other kind.
        {R"({"path":true})", "invalid type: boolean `true`, expected a string at line 1 column 12"},
        {R"({"path":false})",
         "invalid type: boolean `false`, expected a string at line 1 column 13"},
        {R"({"arg":{"a":1}})", "invalid type: map, expected a string at line 1 column 7"},
        {R"({"arg":[1,})", "invalid type: sequence, expected a string at line 1 column 7"},
        {R"({"path":1.5})", "invalid type: floating point `1.5`, expected a string at line 1 column 11"},
        {R"([1,"b"])", "invalid type: integer `1`, expected a string at line 1 column 2"},
        {R"(["a",{}])", "invalid type: map, expected a string at line 1 column 5"},
        {R"(["a", -7])", "invalid type: integer `-7`, expected a string at line 1 column 8"},
        // The body's own value of the wrong kind.
        {"null", "invalid type: null, expected struct StartParams at line 1 column 4"},
        {" true ", "invalid type: boolean `true`, expected struct StartParams at line 1 column 5"},
        {"false", "invalid type: boolean `false`, expected struct StartParams at line 1 column 5"},
        {"\n\n\"a\\\"b\\\\c\\td\\u0001\\r\\n\\u0000\\u007f\\u0085\xC3\xA9\"",
         "invalid type: string \"a\\\"b\\\\c\\td\\u{1}\\r\\n\\0\\u{7f}\\u{85}\xC3\xA9\", expected "
         "struct StartParams at line 3 column 42"},
        // Numbers: 64-bit integers, everything else as a float.
        {"-5", "invalid type: integer `-5`, expected struct StartParams at line 1 column 2"},
        {"0", "invalid type: integer `0`, expected struct StartParams at line 1 column 1"},
        {"18446744073709551615",
         "invalid type: integer `18446744073709551615`, expected struct StartParams at line 1 "
         "column 20"},
        {"-9223372036854775808",
         "invalid type: integer `-9223372036854775808`, expected struct StartParams at line 1 "
         "column 20"},
        {"18446744073709551616",
         "invalid type: floating point `18446744073709551616.0`, expected struct StartParams at "
         "line 1 column 20"},
        {"-9223372036854775809",
         "invalid type: floating point `-9223372036854775808.0`, expected struct StartParams at "
         "line 1 column 20"},
        {"-0", "invalid type: floating point `-0.0`, expected struct StartParams at line 1 column 2"},
        {"5.0", "invalid type: floating point `5.0`, expected struct StartParams at line 1 column 3"},
        {"1e300",
         "invalid type: floating point `1e300`, expected struct StartParams at line 1 column 5"},
        {"1.25E-7",
         "invalid type: floating point `1.25e-7`, expected struct StartParams at line 1 column 7"},
        {"1e-400",
         "invalid type: floating point `0.0`, expected struct StartParams at line 1 column 6"},
        {"-0.0000e999999999999999999",
         "invalid type: floating point `-0.0`, expected struct StartParams at line 1 column 26"},
        // The first error wins: the kind is never described past a syntax error.
        {R"(["\q",1])", "invalid escape at line 1 column 4"},
        {"\"\xFF", "EOF while parsing a string at line 1 column 2"},
        {"7 x", "invalid type: integer `7`, expected struct StartParams at line 1 column 1"},
    };
    for (const auto& c : cases) {
        expect_failure(c.body, c.text);
    }
}

TEST(StartBodyDecode, SurvivesHostileNesting) {
    // Read as the list form, the body's first element is itself a list, so the type error is
    // expected at column 1 rather than at the end of the brackets.
    const std::string million(1'000'000, '[');
    expect_failure(million, "invalid type: sequence, expected a string at line 1 column 1");
    // Under an unknown key the same brackets must be skipped, which runs to the very end of the
    // input.
    const std::string skipped = "{\"x\":" + million;
    // An early end reports the body's length as the column, here 5 + 1000000 = 1000005.
    expect_failure(skipped, "EOF while parsing a list at line 1 column " +
                                std::to_string(skipped.size()));
}

// Swaps the innermost closer for the wrong kind and expects the mismatch to be found 9000 levels
// down.
TEST(StartBodyDecode, ChecksEveryCloserOfDeepNesting) {
    // A wrong closer deep inside is found, past the inline bracket bits.
    std::string deep = alternating_nesting(9000);
    // Index of the first closer, which sits right after the 7.
    const std::size_t innermost = deep.find('7') + 1;
    // The deepest level is i = 8999, and 8999 % 3 is 2, so its closer is ']'.
    ASSERT_EQ(deep[innermost], ']');  // 9000 % 3 leaves a list innermost
    deep[innermost] = '}';
    // The tower sits under unknown key x, which puts the 5-byte prefix {"x": in front of it.
    const std::string body = "{\"x\":" + deep + "}";
    // The bad byte is at index innermost + 5 in body, and a column counts it 1-based, hence the
    // extra + 1.
    expect_failure(body, "expected `,` or `]` at line 1 column " +
                             std::to_string(innermost + 5 + 1));
}

}  // namespace
}  // namespace nimbrel::hub
