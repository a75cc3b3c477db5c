// The start request's body: the Content-Type gate and a strict, single-pass
// StartParams decoder. Both are hand-written because their grammar and their
// exact messages and positions are part of the control API's contract.

#include "service/hub/start_body.hpp"

#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace nimbrel::hub {
namespace {

// ---------------------------------------------------------------------------
// Content-Type gate

bool is_token_char(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        return true;
    }
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_visible_ascii(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x20 && byte <= 0x7E;
}

bool only_visible_ascii_or_tab(std::string_view value) {
    for (const char c : value) {
        if (!is_visible_ascii(c) && c != '\t') {
            return false;
        }
    }
    return true;
}

std::size_t token_run(std::string_view s, std::size_t from) {
    std::size_t end = from;
    while (end < s.size() && is_token_char(s[end])) {
        ++end;
    }
    return end - from;
}

std::size_t space_run(std::string_view s, std::size_t from) {
    std::size_t end = from;
    while (end < s.size() && s[end] == ' ') {
        ++end;
    }
    return end - from;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) {
            return false;
        }
    }
    return true;
}

// Length of a well-formed parameter value starting at `from` (quoted with its
// trailing spaces, or a token run), or npos. An empty token run is only
// well-formed at the very end of the header value.
std::size_t parameter_value_length(std::string_view s, std::size_t from) {
    if (from < s.size() && s[from] == '"') {
        std::size_t end = from + 1;
        while (end < s.size() && s[end] != '"' && is_visible_ascii(s[end])) {
            ++end;
        }
        const bool closed = end < s.size() && s[end] == '"';
        if (!closed || end == from + 1) {
            return std::string_view::npos;
        }
        ++end;
        end += space_run(s, end);
        return end - from;
    }
    const std::size_t length = token_run(s, from);
    if (length == 0 && from != s.size()) {
        return std::string_view::npos;
    }
    return length;
}

// `s` holds the parameters after the subtype; `from` is just past its ";".
bool parameters_well_formed(std::string_view s, std::size_t from) {
    std::size_t at = from;
    while (at < s.size()) {
        at += space_run(s, at);
        const std::size_t name = token_run(s, at);
        if (name == 0) {
            return false;
        }
        at += name;
        if (at == s.size() || s[at] != '=') {
            return false;
        }
        ++at;
        const std::size_t value = parameter_value_length(s, at);
        if (value == std::string_view::npos) {
            return false;
        }
        at += value;
        if (at == s.size()) {
            return true;
        }
        if (s[at] != ';') {
            return false;
        }
        ++at;  // a ";" closing the whole value is allowed: the loop just ends
    }
    return true;
}

struct MediaType {
    std::string_view type;
    std::string_view subtype;
};

std::optional<MediaType> parse_media_type(std::string_view value) {
    const std::size_t type_length = token_run(value, 0);
    if (type_length == 0 || type_length == value.size() || value[type_length] != '/') {
        return std::nullopt;
    }
    const std::size_t subtype_start = type_length + 1;
    const std::size_t subtype_length = token_run(value, subtype_start);
    const std::size_t rest = subtype_start + subtype_length;
    if (rest != value.size() && (value[rest] != ';' || !parameters_well_formed(value, rest + 1))) {
        return std::nullopt;
    }
    return MediaType{value.substr(0, type_length), value.substr(subtype_start, subtype_length)};
}

// A "+" in the first place belongs to the name; any later last "+" starts a
// suffix, which does not take part in the comparison.
std::string_view subtype_without_suffix(std::string_view subtype) {
    const std::size_t plus = subtype.rfind('+');
    if (plus == std::string_view::npos || plus == 0) {
        return subtype;
    }
    return subtype.substr(0, plus);
}

// ---------------------------------------------------------------------------
// Text helpers for the decoder

constexpr std::string_view eof_value = "EOF while parsing a value";
constexpr std::string_view eof_object = "EOF while parsing an object";
constexpr std::string_view eof_list = "EOF while parsing a list";
constexpr std::string_view eof_string = "EOF while parsing a string";
constexpr std::string_view control_in_string =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view expected_struct = "struct StartParams";
constexpr std::string_view expected_string = "a string";

bool is_white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

bool is_high_surrogate(std::uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(std::uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

bool in_range(unsigned char byte, unsigned char low, unsigned char high) {
    return byte >= low && byte <= high;
}

// Strict UTF-8: no overlong forms, no encoded surrogates, nothing past U+10FFFF.
bool valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        if (lead < 0x80) {
            ++i;
            continue;
        }
        std::size_t continuation = 0;
        unsigned char second_low = 0x80;
        unsigned char second_high = 0xBF;
        if (in_range(lead, 0xC2, 0xDF)) {
            continuation = 1;
        } else if (in_range(lead, 0xE0, 0xEF)) {
            continuation = 2;
            second_low = lead == 0xE0 ? 0xA0 : 0x80;
            second_high = lead == 0xED ? 0x9F : 0xBF;
        } else if (in_range(lead, 0xF0, 0xF4)) {
            continuation = 3;
            second_low = lead == 0xF0 ? 0x90 : 0x80;
            second_high = lead == 0xF4 ? 0x8F : 0xBF;
        } else {
            return false;
        }
        if (text.size() - i <= continuation) {
            return false;
        }
        if (!in_range(static_cast<unsigned char>(text[i + 1]), second_low, second_high)) {
            return false;
        }
        for (std::size_t k = 2; k <= continuation; ++k) {
            if (!in_range(static_cast<unsigned char>(text[i + k]), 0x80, 0xBF)) {
                return false;
            }
        }
        i += continuation + 1;
    }
    return true;
}

std::string_view encode_utf8(std::uint32_t code_point, std::array<char, 4>& buffer) {
    auto put = [&](std::size_t index, std::uint32_t bits) {
        buffer[index] = static_cast<char>(static_cast<unsigned char>(bits));
    };
    if (code_point < 0x80) {
        put(0, code_point);
        return {buffer.data(), 1};
    }
    if (code_point < 0x800) {
        put(0, 0xC0 | (code_point >> 6));
        put(1, 0x80 | (code_point & 0x3F));
        return {buffer.data(), 2};
    }
    if (code_point < 0x10000) {
        put(0, 0xE0 | (code_point >> 12));
        put(1, 0x80 | ((code_point >> 6) & 0x3F));
        put(2, 0x80 | (code_point & 0x3F));
        return {buffer.data(), 3};
    }
    put(0, 0xF0 | (code_point >> 18));
    put(1, 0x80 | ((code_point >> 12) & 0x3F));
    put(2, 0x80 | ((code_point >> 6) & 0x3F));
    put(3, 0x80 | (code_point & 0x3F));
    return {buffer.data(), 4};
}

void append_hex_escape(std::string& out, unsigned value) {
    std::array<char, 8> digits{};
    const auto written = std::to_chars(digits.data(), digits.data() + digits.size(), value, 16);
    out += "\\u{";
    out.append(digits.data(), written.ptr);
    out += '}';
}

// A string's text as the KIND of an "invalid type" message: quoted, with
// quotes, backslashes and control characters escaped so the message stays on
// one line and unambiguous. `text` is valid UTF-8 (checked while decoding).
std::string quoted_for_kind(std::string_view text) {
    std::string out = "\"";
    std::size_t i = 0;
    while (i < text.size()) {
        const auto byte = static_cast<unsigned char>(text[i]);
        switch (byte) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            case '\0': out += "\\0"; break;
            default:
                if (byte < 0x20 || byte == 0x7F) {
                    append_hex_escape(out, byte);
                } else if (byte == 0xC2 && i + 1 < text.size() &&
                           in_range(static_cast<unsigned char>(text[i + 1]), 0x80, 0x9F)) {
                    // The C1 controls, U+0080 to U+009F.
                    append_hex_escape(out, static_cast<unsigned char>(text[i + 1]));
                    ++i;
                } else {
                    out += static_cast<char>(byte);
                }
        }
        ++i;
    }
    out += '"';
    return out;
}

// Shortest decimal that reads back as `value`, with a plain exponent
// ("1e300", "1e-7") and a ".0" on integral values so they read as floats.
std::string render_float(double value) {
    std::array<char, 64> buffer{};
    const auto written = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    const std::string_view shortest(buffer.data(),
                                    static_cast<std::size_t>(written.ptr - buffer.data()));
    std::string out;
    const std::size_t e = shortest.find('e');
    if (e == std::string_view::npos) {
        out = shortest;
        if (out.find('.') == std::string::npos) {
            out += ".0";
        }
        return out;
    }
    out = shortest.substr(0, e + 1);
    std::string_view exponent = shortest.substr(e + 1);
    if (exponent.front() == '+' || exponent.front() == '-') {
        if (exponent.front() == '-') {
            out += '-';
        }
        exponent.remove_prefix(1);
    }
    while (exponent.size() > 1 && exponent.front() == '0') {
        exponent.remove_prefix(1);
    }
    out += exponent;
    return out;
}

constexpr long long exponent_cap = 1'000'000'000'000LL;

// Decimal exponent of the first significant digit of a well-formed JSON
// number with at least one non-zero digit; saturates on absurd exponents.
long long leading_digit_exponent(std::string_view number) {
    std::size_t i = number.front() == '-' ? 1 : 0;
    const std::size_t integer_start = i;
    while (i < number.size() && is_digit(number[i])) {
        ++i;
    }
    const std::size_t integer_length = i - integer_start;
    long long leading = 0;
    if (!(integer_length == 1 && number[integer_start] == '0')) {
        leading = static_cast<long long>(integer_length) - 1;
    } else if (i < number.size() && number[i] == '.') {
        ++i;
        long long zeros = 0;
        while (i < number.size() && number[i] == '0') {
            ++zeros;
            ++i;
        }
        leading = -(zeros + 1);
    }
    const std::size_t e = number.find_first_of("eE");
    if (e == std::string_view::npos) {
        return leading;
    }
    std::size_t k = e + 1;
    const bool negative = number[k] == '-';
    if (number[k] == '-' || number[k] == '+') {
        ++k;
    }
    long long exponent = 0;
    for (; k < number.size(); ++k) {
        exponent = exponent * 10 + (number[k] - '0');
        if (exponent > exponent_cap) {
            exponent = exponent_cap;
            break;
        }
    }
    return leading + (negative ? -exponent : exponent);
}

// Magnitude of a JSON integer's digits, or nothing when it needs more than 64 bits.
std::optional<std::uint64_t> integer_magnitude(std::string_view digits) {
    std::uint64_t value = 0;
    for (const char c : digits) {
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 + digit;
    }
    return value;
}

std::string position_suffix(std::string_view body, std::size_t index) {
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < index; ++i) {
        if (body[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return " at line " + std::to_string(line) + " column " + std::to_string(index - line_start);
}

// ---------------------------------------------------------------------------
// String sinks: where a string's decoded text goes.

class TextSink {
public:
    explicit TextSink(std::string& out) : out_(out) {}
    void append(std::string_view piece) { out_ += piece; }

private:
    std::string& out_;
};

// Skipped strings and keys that are not kept: their text goes nowhere.
struct DiscardSink {
    void append(std::string_view) {}
};

enum class Field { path, arg, other };

// Keeps just enough of a key to tell "path" and "arg" from the rest, so keys
// are compared after unescaping without allocating.
class KeySink {
public:
    void append(std::string_view piece) {
        if (piece.size() > bytes_.size() - size_) {
            too_long_ = true;
            return;
        }
        for (const char c : piece) {
            bytes_[size_++] = c;
        }
    }
    Field field() const {
        if (too_long_) {
            return Field::other;
        }
        const std::string_view key(bytes_.data(), size_);
        if (key == "path") {
            return Field::path;
        }
        return key == "arg" ? Field::arg : Field::other;
    }

private:
    std::array<char, 4> bytes_{};
    std::size_t size_ = 0;
    bool too_long_ = false;
};

// Strings whose text is used are checked for UTF-8 and surrogate pairing;
// skipped strings only for escape syntax, control characters and their end.
enum class TextCheck { full, syntax_only };

enum class Bracket { list, object };

// The bracket kinds of the containers open inside a skipped value, one bit
// each. Skipping is iterative so hostile nesting cannot exhaust the stack;
// ordinary depths fit the inline words and only deeper nesting spills to the
// heap, so skipping stays exact at any depth.
class BracketStack {
public:
    bool empty() const { return depth_ == 0; }

    void push(Bracket bracket) {
        const std::size_t index = depth_ / bits_per_word;
        if (index >= inline_words_.size() && index - inline_words_.size() == spilled_words_.size()) {
            spilled_words_.push_back(0);
        }
        const std::uint64_t mask = std::uint64_t{1} << (depth_ % bits_per_word);
        std::uint64_t& word = word_at(index);
        word = bracket == Bracket::object ? (word | mask) : (word & ~mask);
        ++depth_;
    }

    Bracket top() {
        const std::size_t at = depth_ - 1;
        const std::uint64_t mask = std::uint64_t{1} << (at % bits_per_word);
        return (word_at(at / bits_per_word) & mask) != 0 ? Bracket::object : Bracket::list;
    }

    void pop() { --depth_; }

private:
    static constexpr std::size_t bits_per_word = 64;

    std::uint64_t& word_at(std::size_t index) {
        return index < inline_words_.size() ? inline_words_[index]
                                            : spilled_words_[index - inline_words_.size()];
    }

    std::array<std::uint64_t, 64> inline_words_{};
    std::vector<std::uint64_t> spilled_words_;
    std::size_t depth_ = 0;
};

char closer_of(Bracket bracket) { return bracket == Bracket::list ? ']' : '}'; }

std::string_view eof_inside(Bracket bracket) {
    return bracket == Bracket::list ? eof_list : eof_object;
}

std::string_view expected_separator(Bracket bracket) {
    return bracket == Bracket::list ? "expected `,` or `]`" : "expected `,` or `}`";
}

struct NumberSpan {
    std::size_t begin = 0;
    std::size_t end = 0;
    bool negative = false;
    bool integral = true;  // no fraction and no exponent
};

enum class Step { item, end, failed };

// ---------------------------------------------------------------------------
// The decoder. Every reading function returns false once a failure has been
// recorded; the first failure is the only one, as reading stops there.

class StartBodyDecoder {
public:
    explicit StartBodyDecoder(std::string_view body) : in_(body) {}

    std::variant<StartParams, DecodeError> run() {
        StartParams params;
        if (decode_document(params)) {
            return params;
        }
        return DecodeError{failure_message_ + position_suffix(in_, failure_index_)};
    }

private:
    bool decode_document(StartParams& params) {
        skip_white_space();
        if (at_end()) {
            return fail_at_end(eof_value);
        }
        bool decoded = false;
        switch (in_[pos_]) {
            case '{': decoded = decode_object_form(params); break;
            case '[': decoded = decode_array_form(params); break;
            default: return reject_value(expected_struct);
        }
        return decoded && expect_only_white_space();
    }

    bool expect_only_white_space() {
        skip_white_space();
        return at_end() || fail_after_current("trailing characters");
    }

    // ----- object form

    bool decode_object_form(StartParams& params) {
        ++pos_;
        bool seen_path = false;
        bool seen_arg = false;
        for (bool first = true;; first = false) {
            const Step step = next_member(first);
            if (step == Step::failed) {
                return false;
            }
            if (step == Step::end) {
                break;
            }
            KeySink key;
            if (!scan_string(key, TextCheck::full)) {
                return false;
            }
            const Field field = key.field();
            if (field == Field::path && seen_path) {
                return fail("duplicate field `path`", pos_);
            }
            if (field == Field::arg && seen_arg) {
                return fail("duplicate field `arg`", pos_);
            }
            if (!expect_colon()) {
                return false;
            }
            bool read = false;
            switch (field) {
                case Field::path: seen_path = true; read = read_field_string(params.path); break;
                case Field::arg: seen_arg = true; read = read_field_string(params.arg); break;
                case Field::other: read = skip_value(); break;
            }
            if (!read) {
                return false;
            }
        }
        if (!seen_path) {
            return fail("missing field `path`", pos_);
        }
        return seen_arg || fail("missing field `arg`", pos_);
    }

    // Moves to the next key's opening quote, or past the closing "}".
    Step next_member(bool first) {
        const Step step = next_item(first, '}', "expected `,` or `}`", eof_object);
        if (step == Step::item && in_[pos_] != '"') {
            fail_after_current("key must be a string");
            return Step::failed;
        }
        return step;
    }

    // Before a member or element: past the "," (unless it is the first) to
    // the next item, or past the closing bracket.
    Step next_item(bool first, char close, std::string_view missing_comma, std::string_view eof_message) {
        skip_white_space();
        if (at_end()) {
            fail_at_end(eof_message);
            return Step::failed;
        }
        if (in_[pos_] == close) {
            ++pos_;
            return Step::end;
        }
        if (first) return Step::item;
        if (in_[pos_] != ',') {
            fail_after_current(missing_comma);
            return Step::failed;
        }
        ++pos_;
        skip_white_space();
        if (at_end()) {
            fail_at_end(eof_value);
            return Step::failed;
        }
        if (in_[pos_] == close) {
            ++pos_;
            fail("trailing comma", pos_);
            return Step::failed;
        }
        return Step::item;
    }

    bool expect_colon() {
        skip_white_space();
        if (at_end()) {
            return fail_at_end(eof_object);
        }
        if (in_[pos_] != ':') {
            return fail_after_current("expected `:`");
        }
        ++pos_;
        return true;
    }

    // ----- array form

    bool decode_array_form(StartParams& params) {
        ++pos_;
        skip_white_space();
        if (at_end()) {
            return fail_at_end(eof_list);
        }
        if (in_[pos_] == ']') {
            ++pos_;
            return fail("invalid length 0, expected struct StartParams with 2 elements", pos_);
        }
        if (!read_field_string(params.path)) {
            return false;
        }
        const Step second = next_element();
        if (second == Step::failed) {
            return false;
        }
        if (second == Step::end) {
            return fail("invalid length 1, expected struct StartParams with 2 elements", pos_);
        }
        return read_field_string(params.arg) && close_array_form();
    }

    // After the first element: moves to the second one, or past the "]".
    Step next_element() { return next_item(false, ']', "expected `,` or `]`", eof_list); }

    // After the second element only "]" may come; a third element is
    // reported as trailing characters, not as a wrong length.
    bool close_array_form() {
        skip_white_space();
        if (at_end()) {
            return fail_at_end(eof_list);
        }
        if (in_[pos_] == ']') {
            ++pos_;
            return true;
        }
        if (in_[pos_] == ',') {
            ++pos_;
            skip_white_space();
            if (!at_end() && in_[pos_] == ']') {
                ++pos_;
                return fail("trailing comma", pos_);
            }
            return at_end() ? fail_at_end("trailing characters")
                            : fail_after_current("trailing characters");
        }
        return fail_after_current("trailing characters");
    }

    // ----- field values and kind descriptions

    bool read_field_string(std::string& out) {
        skip_white_space();
        if (at_end()) {
            return fail_at_end(eof_value);
        }
        if (in_[pos_] != '"') {
            return reject_value(expected_string);
        }
        TextSink sink(out);
        return scan_string(sink, TextCheck::full);
    }

    // Reads the value at pos_ to describe it, then fails with "invalid type";
    // a malformed value gives its own syntax error instead.
    bool reject_value(std::string_view expected) {
        std::string kind;
        std::size_t report_at = 0;
        if (!describe_value(kind, report_at)) {
            return false;
        }
        return fail("invalid type: " + kind + ", expected " + std::string(expected), report_at);
    }

    // Containers are described by their opening bracket alone, unread.
    bool describe_value(std::string& kind, std::size_t& report_at) {
        const char c = in_[pos_];
        switch (c) {
            case '[': kind = "sequence"; report_at = pos_; return true;
            case '{': kind = "map"; report_at = pos_; return true;
            case 'n':
                if (!read_literal("null")) return false;
                kind = "null";
                break;
            case 't':
                if (!read_literal("true")) return false;
                kind = "boolean `true`";
                break;
            case 'f':
                if (!read_literal("false")) return false;
                kind = "boolean `false`";
                break;
            case '"': {
                std::string text;
                TextSink sink(text);
                if (!scan_string(sink, TextCheck::full)) return false;
                kind = "string " + quoted_for_kind(text);
                break;
            }
            default: {
                if (c != '-' && !is_digit(c)) {
                    return fail_after_current("expected value");
                }
                NumberSpan number;
                if (!scan_number(number) || !describe_number(number, kind)) return false;
                break;
            }
        }
        report_at = pos_;
        return true;
    }

    bool describe_number(const NumberSpan& number, std::string& kind) {
        const std::string_view text = in_.substr(number.begin, number.end - number.begin);
        if (number.integral && fits_integer(text, number.negative)) {
            // The JSON integer grammar has no leading zeros or "+", so the
            // source text is already the canonical decimal.
            kind = "integer `" + std::string(text) + "`";
            return true;
        }
        double value = 0.0;
        const auto parsed = std::from_chars(text.data(), text.data() + text.size(), value);
        if (parsed.ec == std::errc::result_out_of_range) {
            if (leading_digit_exponent(text) >= 0) {
                return fail("number out of range", number.end);
            }
            value = number.negative ? -0.0 : 0.0;  // underflow: the nearest double
        }
        kind = "floating point `" + render_float(value) + "`";
        return true;
    }

    // 64 bits unsigned, or signed when negative; -0 is not an integer.
    static bool fits_integer(std::string_view text, bool negative) {
        const auto magnitude = integer_magnitude(negative ? text.substr(1) : text);
        if (!magnitude) {
            return false;
        }
        if (!negative) {
            return true;
        }
        return *magnitude != 0 && *magnitude <= (std::uint64_t{1} << 63);
    }

    // ----- scalars

    bool read_literal(std::string_view word) {
        ++pos_;  // the first letter was what chose this literal
        for (const char expected : word.substr(1)) {
            if (at_end()) {
                return fail_at_end(eof_value);
            }
            if (in_[pos_++] != expected) {
                return fail("expected ident", pos_);
            }
        }
        return true;
    }

    // pos_ is at "-" or a digit.
    bool scan_number(NumberSpan& number) {
        number.begin = pos_;
        if (in_[pos_] == '-') {
            number.negative = true;
            ++pos_;
        }
        if (at_end()) {
            return fail_at_end(eof_value);
        }
        const char first = in_[pos_++];
        if (first == '0') {
            if (!at_end() && is_digit(in_[pos_])) {
                return fail_after_current("invalid number");
            }
        } else if (is_digit(first)) {
            skip_digits();
        } else {
            return fail("invalid number", pos_);
        }
        if (!at_end() && in_[pos_] == '.') {
            number.integral = false;
            ++pos_;
            if (!scan_digits()) {
                return false;
            }
        }
        if (!at_end() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
            number.integral = false;
            ++pos_;
            if (!at_end() && (in_[pos_] == '+' || in_[pos_] == '-')) {
                ++pos_;
            }
            if (!scan_digits()) {
                return false;
            }
        }
        number.end = pos_;
        return true;
    }

    // One digit or more where the grammar requires them.
    bool scan_digits() {
        if (at_end()) {
            return fail_at_end(eof_value);
        }
        if (!is_digit(in_[pos_])) {
            return fail_after_current("invalid number");
        }
        skip_digits();
        return true;
    }

    void skip_digits() {
        while (!at_end() && is_digit(in_[pos_])) {
            ++pos_;
        }
    }

    // ----- strings

    // pos_ is at the opening quote; on success it is just past the closing one.
    // UTF-8 is judged on the decoded text, so a bad byte is reported only at
    // the closing quote, after any escape or control-character error.
    template <class Sink>
    bool scan_string(Sink& sink, TextCheck check) {
        ++pos_;
        bool text_valid = true;
        for (;;) {
            const std::size_t run_start = pos_;
            while (!at_end() && !ends_plain_run(in_[pos_])) {
                ++pos_;
            }
            if (at_end()) {
                return fail_at_end(eof_string);
            }
            const char stop = in_[pos_++];
            if (stop != '"' && stop != '\\') {
                return fail(control_in_string, pos_);
            }
            const std::string_view run = in_.substr(run_start, pos_ - 1 - run_start);
            // Escapes always decode to whole characters, so checking each raw
            // run on its own is the same as checking the decoded text.
            if (check == TextCheck::full && !valid_utf8(run)) {
                text_valid = false;
            }
            sink.append(run);
            if (stop == '"') {
                return text_valid || fail("invalid unicode code point", pos_);
            }
            if (!scan_escape(sink, check)) {
                return false;
            }
        }
    }

    static bool ends_plain_run(char c) {
        return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20;
    }

    // pos_ is just past the backslash.
    template <class Sink>
    bool scan_escape(Sink& sink, TextCheck check) {
        if (at_end()) {
            return fail_at_end(eof_string);
        }
        switch (in_[pos_++]) {
            case '"': sink.append("\""); return true;
            case '\\': sink.append("\\"); return true;
            case '/': sink.append("/"); return true;
            case 'b': sink.append("\b"); return true;
            case 'f': sink.append("\f"); return true;
            case 'n': sink.append("\n"); return true;
            case 'r': sink.append("\r"); return true;
            case 't': sink.append("\t"); return true;
            case 'u': return scan_unicode_escape(sink, check);
            default: return fail("invalid escape", pos_);
        }
    }

    template <class Sink>
    bool scan_unicode_escape(Sink& sink, TextCheck check) {
        std::uint32_t unit = 0;
        if (!read_hex_quad(unit)) {
            return false;
        }
        if (check == TextCheck::syntax_only) {
            return true;
        }
        if (is_low_surrogate(unit)) {
            return fail("lone leading surrogate in hex escape", pos_);
        }
        std::uint32_t code_point = unit;
        if (is_high_surrogate(unit)) {
            std::uint32_t low = 0;
            if (!expect_escape_byte('\\') || !expect_escape_byte('u') || !read_hex_quad(low)) {
                return false;
            }
            if (!is_low_surrogate(low)) {
                return fail("lone leading surrogate in hex escape", pos_);
            }
            code_point = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        }
        std::array<char, 4> buffer{};
        sink.append(encode_utf8(code_point, buffer));
        return true;
    }

    // The second half of a surrogate pair must follow at once.
    bool expect_escape_byte(char expected) {
        if (at_end()) {
            return fail_at_end(eof_string);
        }
        if (in_[pos_++] != expected) {
            return fail("unexpected end of hex escape", pos_);
        }
        return true;
    }

    // All four digits are taken before any is judged, as one unit.
    bool read_hex_quad(std::uint32_t& unit) {
        if (in_.size() - pos_ < 4) {
            return fail_at_end(eof_string);
        }
        bool valid = true;
        for (std::size_t k = 0; k < 4; ++k) {
            const int digit = hex_digit_value(in_[pos_ + k]);
            valid = valid && digit >= 0;
            unit = unit * 16 + static_cast<std::uint32_t>(digit < 0 ? 0 : digit);
        }
        pos_ += 4;
        return valid || fail("invalid escape", pos_);
    }

    // ----- skipping unknown members' values

    // Skips one value of any kind and nesting, checking its syntax. Iterative:
    // the open containers live in a BracketStack, never on the call stack.
    bool skip_value() {
        skip_white_space();
        if (at_end()) {
            return fail_at_end(eof_value);
        }
        BracketStack open;
        bool value_due = true;  // pos_ is then at a value's first byte
        for (;;) {
            if (value_due) {
                const char c = in_[pos_];
                if (c != '[' && c != '{') {
                    if (!skip_scalar()) {
                        return false;
                    }
                    value_due = false;
                    continue;
                }
                ++pos_;
                const Bracket bracket = c == '[' ? Bracket::list : Bracket::object;
                open.push(bracket);
                skip_white_space();
                if (at_end()) {
                    return fail_at_end(eof_inside(bracket));
                }
                if (in_[pos_] == closer_of(bracket)) {
                    ++pos_;
                    open.pop();
                    value_due = false;
                } else if (bracket == Bracket::object && !skip_key_and_colon()) {
                    return false;
                }
                continue;
            }
            if (open.empty()) {
                return true;
            }
            const Bracket bracket = open.top();
            skip_white_space();
            if (at_end()) {
                return fail_at_end(eof_inside(bracket));
            }
            if (in_[pos_] == closer_of(bracket)) {
                ++pos_;
                open.pop();
                continue;
            }
            if (in_[pos_] != ',') {
                return fail_after_current(expected_separator(bracket));
            }
            ++pos_;
            skip_white_space();
            if (at_end()) {
                return fail_at_end(eof_inside(bracket));
            }
            if (in_[pos_] == closer_of(bracket)) {
                ++pos_;
                return fail("trailing comma", pos_);
            }
            if (bracket == Bracket::object && !skip_key_and_colon()) {
                return false;
            }
            value_due = true;
        }
    }

    // pos_ is where a key is due; on success it is at the member's value.
    bool skip_key_and_colon() {
        if (in_[pos_] != '"') {
            return fail_after_current("key must be a string");
        }
        DiscardSink sink;
        if (!scan_string(sink, TextCheck::syntax_only) || !expect_colon()) {
            return false;
        }
        skip_white_space();
        return !at_end() || fail_at_end(eof_value);
    }

    bool skip_scalar() {
        const char c = in_[pos_];
        switch (c) {
            case 'n': return read_literal("null");
            case 't': return read_literal("true");
            case 'f': return read_literal("false");
            case '"': {
                DiscardSink sink;
                return scan_string(sink, TextCheck::syntax_only);
            }
            default: {
                if (c != '-' && !is_digit(c)) {
                    return fail_after_current("expected value");
                }
                NumberSpan number;
                return scan_number(number);
            }
        }
    }

    // ----- cursor and failures

    bool at_end() const { return pos_ >= in_.size(); }

    void skip_white_space() {
        while (!at_end() && is_white_space(in_[pos_])) {
            ++pos_;
        }
    }

    bool fail(std::string_view message, std::size_t index) {
        failure_message_ = message;
        failure_index_ = index;
        return false;
    }

    bool fail_at_end(std::string_view message) { return fail(message, in_.size()); }

    // The byte at pos_ is the unexpected one; the position is just after it.
    bool fail_after_current(std::string_view message) { return fail(message, pos_ + 1); }

    std::string_view in_;
    std::size_t pos_ = 0;
    std::string failure_message_;
    std::size_t failure_index_ = 0;
};

}  // namespace

bool start_content_type_accepted(std::optional<std::string_view> content_type) {
    if (!content_type) {
        return true;
    }
    if (!only_visible_ascii_or_tab(*content_type)) {
        return false;
    }
    const std::optional<MediaType> media_type = parse_media_type(*content_type);
    return media_type && equals_ignoring_case(media_type->type, "application") &&
           equals_ignoring_case(subtype_without_suffix(media_type->subtype), "json");
}

std::variant<StartParams, DecodeError> decode_start_params(std::string_view body) {
    return StartBodyDecoder(body).run();
}

}  // namespace nimbrel::hub
