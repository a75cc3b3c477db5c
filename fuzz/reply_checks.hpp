/*
 * Checks the bytes a server wrote back on one connection, as HTTP/1.x text or as HTTP/2 frames,
 * and returns a message for the first fault found or nullopt. check_http1_reply walks the bytes
 * one response at a time and parses each status line and its header lines into a Fields.
 * Http2ReplyChecker splits frames, keeps one StreamState per stream id, and joins HEADERS and
 * CONTINUATION payloads into one block that a shared nghttp2 inflater decodes. Both paths then use
 * reason_of, check_fields, may_elide_body and check_body.
 */
#pragma once
// What every reply of the server must look like, whatever was asked: the
// HTTP/1.x responses as bytes, and the HTTP/2 frames with their header
// blocks decoded. Each check names the first fault it finds, or nothing.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nghttp2/nghttp2.h>

namespace nimbrel::fuzz {

// An empty string is not digits, so an empty content-length value or date field fails.
inline bool is_digits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
inline bool is_imf_fixdate(std::string_view d) {
    static constexpr std::string_view days[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    static constexpr std::string_view months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // The format has a fixed width: day name at 0-2, ", " at 3-4, day at 5-6, month at 8-10, year
    // at 12-15, time at 17-24 and " GMT" at 25-28. Only the shape is tested, not whether the
    // numbers are in range.
    if (d.size() != 29) return false;
    bool day_ok = false, month_ok = false;
    for (auto w : days) day_ok |= d.substr(0, 3) == w;
    for (auto m : months) month_ok |= d.substr(8, 3) == m;
    return day_ok && month_ok && d.substr(3, 2) == ", " && is_digits(d.substr(5, 2)) && d[7] == ' ' &&
           d[11] == ' ' && is_digits(d.substr(12, 4)) && d[16] == ' ' && is_digits(d.substr(17, 2)) &&
           d[19] == ':' && is_digits(d.substr(20, 2)) && d[22] == ':' && is_digits(d.substr(23, 2)) &&
           d.substr(25) == " GMT";
}

// A status outside this list yields nullopt, which both check_fields and the HTTP/1 status-line
// parser report as a fault.
inline std::optional<std::string_view> reason_of(int status) {
    switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 405: return "Method Not Allowed";
    case 415: return "Unsupported Media Type";
    case 431: return "Request Header Fields Too Large";
    default: return std::nullopt;
    }
}

// The header fields that the server sends, parsed from either protocol.
struct Fields {
    int status = 0;
    std::map<std::string, std::vector<std::string>> values;

    // Returns null both when the name is absent and when it was sent more than once, so callers
    // treat a repeated field as a missing one.
    const std::string* one(const std::string& name) const {
        auto it = values.find(name);
        return it == values.end() || it->second.size() != 1 ? nullptr : &it->second.front();
    }
};

// The fields shared by both protocols: a content-length, a date, at most one
// known content-type, and nothing else but what `extra` allows.
inline std::optional<std::string> check_fields(const Fields& f, std::string_view extra = {}) {
    // A 100 has a reason phrase but is refused as a final status; HTTP/1 interim 100 lines are
    // skipped before they get this far.
    if (!reason_of(f.status) || f.status == 100) return "unexpected status " + std::to_string(f.status);
    for (const auto& [name, list] : f.values) {
        if (name != "content-type" && name != "content-length" && name != "date" && name != extra)
            return "unexpected header " + name;
        // Names are compared with case, so in the HTTP/1 path "Content-Length" is already reported
        // as an unexpected header by the test above. This test only catches a case difference in
        // an allowed `extra` name.
        for (char c : name)
            if (c >= 'A' && c <= 'Z') return "header name not in lower case: " + name;
        if (list.size() != 1) return "header sent " + std::to_string(list.size()) + " times: " + name;
    }
    // check_fields succeeding guarantees this field exists and is digits, and the callers that
    // later dereference one("content-length") rely on that.
    const std::string* length = f.one("content-length");
    if (!length || !is_digits(*length)) return std::string("no valid content-length");
    const std::string* date = f.one("date");
    if (!date || !is_imf_fixdate(*date)) return std::string("no valid date");
    if (const std::string* type = f.one("content-type")) {
        if (*type != "text/plain; charset=utf-8" && *type != "text/plain") return "content-type " + *type;
    }
    return std::nullopt;
}

// A body may be left out only by a response to HEAD, which no route accepts:
// it is refused by the guard (403) or by every route (405).
inline bool may_elide_body(int status) { return status == 403 || status == 405; }

inline std::optional<std::string> check_body(const Fields& f, std::string_view body) {
    // These two bodies must match byte for byte; other statuses may carry any body.
    if (f.status == 405 && body != "HTTP method not allowed") return std::string("405 with another body");
    if (f.status == 415 && body != "The request's content-type is not supported")
        return std::string("415 with another body");
    return std::nullopt;
}

// ---- HTTP/1.x ------------------------------------------------------------------

// The server's bytes as a series of responses, each complete; nothing after
// one that says "connection: close".
inline std::optional<std::string> check_http1_reply(std::string_view out) {
    constexpr std::string_view interim = "HTTP/1.1 100 Continue\r\n\r\n";
    while (!out.empty()) {
        if (out.starts_with(interim)) {
            // A client that stops in the middle of the body gets no final one.
            out.remove_prefix(interim.size());
            continue;
        }
        // head keeps the CRLF of its last field line, so the field loop below always finds a
        // "\r\n" ending each line.
        const std::size_t head_end = out.find("\r\n\r\n");
        if (head_end == std::string_view::npos) return std::string("truncated response head");
        std::string_view head = out.substr(0, head_end + 2);
        out.remove_prefix(head_end + 4);

        const std::size_t line_end = head.find("\r\n");
        std::string_view status_line = head.substr(0, line_end);
        head.remove_prefix(line_end + 2);
        if (!status_line.starts_with("HTTP/1.1 ") && !status_line.starts_with("HTTP/1.0 "))
            return "bad status line " + std::string(status_line);
        // Strips "HTTP/1.x " (9 chars), so "200 OK" remains: three digits, a space, then a reason
        // that must equal reason_of exactly.
        status_line.remove_prefix(9);
        if (status_line.size() < 5 || !is_digits(status_line.substr(0, 3)) || status_line[3] != ' ')
            return "bad status line " + std::string(status_line);
        Fields f;
        f.status = std::stoi(std::string(status_line.substr(0, 3)));
        auto reason = reason_of(f.status);
        if (!reason || status_line.substr(4) != *reason) return "bad status line " + std::string(status_line);

        while (!head.empty()) {
            const std::size_t end = head.find("\r\n");
            std::string_view field = head.substr(0, end);
            head.remove_prefix(end + 2);
            // A field needs ": " with exactly one space and a non-empty name, so "a:b" and ": x"
            // are both refused.
            const std::size_t colon = field.find(": ");
            if (colon == std::string_view::npos || colon == 0) return "bad header line " + std::string(field);
            f.values[std::string(field.substr(0, colon))].emplace_back(field.substr(colon + 2));
        }
        // A connection field is allowed only in HTTP/1; the HTTP/2 path calls check_fields without
        // an extra name.
        if (auto fault = check_fields(f, "connection")) return fault;
        const std::string* connection = f.one("connection");
        if (connection && *connection != "close" && *connection != "keep-alive")
            return "connection " + *connection;

        // stoull cannot throw here because check_fields has already confirmed one all-digit
        // content-length.
        const std::size_t length = std::stoull(*f.one("content-length"));
        // The body fits when it is exactly what remains, or when another status line starts right
        // after it. With content-length 5, "hello" and "helloHTTP/1.1 ..." both fit, but "hello!"
        // does not.
        const bool next_follows = out.size() == length || (out.size() > length && out.substr(length).starts_with("HTTP/1."));
        if (next_follows) {
            if (auto fault = check_body(f, out.substr(0, length))) return fault;
            out.remove_prefix(length);
        } else if (!(may_elide_body(f.status) && (out.empty() || out.starts_with("HTTP/1.")))) {
            return "body does not match content-length " + std::to_string(length);
        }
        // "close" must be the last response; keep-alive or a missing field lets more follow.
        if (connection && *connection == "close" && !out.empty())
            return std::string("bytes after a response that closes the connection");
    }
    return std::nullopt;
}

// ---- HTTP/2 --------------------------------------------------------------------

class Http2ReplyChecker {
public:
    // One inflater is used for the whole connection because HPACK's dynamic table carries over
    // from one header block to the next. A checker therefore suits one reply stream only.
    Http2ReplyChecker() { nghttp2_hd_inflate_new(&inflater_); }
    ~Http2ReplyChecker() { nghttp2_hd_inflate_del(inflater_); }
    Http2ReplyChecker(const Http2ReplyChecker&) = delete;
    Http2ReplyChecker& operator=(const Http2ReplyChecker&) = delete;

    // The server's bytes as frames: its SETTINGS first, then frames of known
    // types within the frame size it announced, one response per stream,
    // each with valid fields and exactly its content-length of DATA.
    std::optional<std::string> check(std::string_view out) {
        bool first = true;
        while (!out.empty()) {
            if (out.size() < 9) return std::string("truncated frame header");
            const auto* p = reinterpret_cast<const std::uint8_t*>(out.data());
            // The length is 24 bits; the top bit of the stream id is reserved and masked off.
            const std::size_t length = (std::size_t{p[0]} << 16) | (std::size_t{p[1]} << 8) | p[2];
            const std::uint8_t type = p[3];
            const std::uint8_t flags = p[4];
            const std::uint32_t stream = ((std::uint32_t{p[5]} << 24) | (std::uint32_t{p[6]} << 16) |
                                          (std::uint32_t{p[7]} << 8) | p[8]) & 0x7fffffffu;
            // The limit is fixed at 16384 octets, whatever the server's SETTINGS payload holds.
            if (length > 16384) return "frame of " + std::to_string(length) + " octets";
            if (out.size() < 9 + length) return std::string("truncated frame");
            std::string_view payload = out.substr(9, length);
            out.remove_prefix(9 + length);
            if (first && (type != NGHTTP2_SETTINGS || (flags & NGHTTP2_FLAG_ACK)))
                return std::string("the server did not begin with its SETTINGS");
            first = false;
            if (auto fault = frame(type, flags, stream, payload)) return fault;
        }
        // Frames that end inside a header block, with CONTINUATION still owed, are a fault even
        // when each frame was well formed.
        if (in_headers_) return std::string("header block without its end");
        return std::nullopt;
    }

private:
    // ended is set by END_STREAM or RST_STREAM; data counts unpadded DATA octets for the
    // content-length comparison.
    struct StreamState {
        Fields fields;
        bool headers_seen = false;
        bool ended = false;
        std::size_t data = 0;
    };

    std::optional<std::string> frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                                     std::string_view payload) {
        // Once HEADERS arrives without END_HEADERS, only CONTINUATION frames may follow until the
        // block ends.
        if (in_headers_ && type != NGHTTP2_CONTINUATION) return std::string("header block interrupted");
        switch (type) {
        case NGHTTP2_DATA: {
            // Responses go only on odd, client-opened streams.
            if (stream == 0 || stream % 2 == 0) return std::string("DATA on a stream the client cannot open");
            // operator[] creates the state for an unseen stream, and its headers_seen is then
            // false, so such DATA is refused.
            auto& s = streams_[stream];
            if (!s.headers_seen || s.ended) return std::string("DATA outside a response");
            auto body = unpadded(flags, payload);
            if (!body) return std::string("bad DATA padding");
            s.data += body->size();
            if (flags & NGHTTP2_FLAG_END_STREAM) return end_stream(s);
            return std::nullopt;
        }
        case NGHTTP2_HEADERS: {
            if (stream == 0 || stream % 2 == 0) return std::string("HEADERS on a stream the client cannot open");
            auto block = unpadded(flags, payload);
            if (!block) return std::string("bad HEADERS padding");
            // A priority field takes 5 octets: a 4-octet stream dependency and a 1-octet weight.
            if (flags & NGHTTP2_FLAG_PRIORITY) {
                if (block->size() < 5) return std::string("short HEADERS priority");
                block->remove_prefix(5);
            }
            auto& s = streams_[stream];
            // Any second block, trailers included, is refused, so every response is exactly one
            // header block.
            if (s.headers_seen) return std::string("a second header block on one stream");
            s.headers_seen = true;
            // The payload is only a view into the caller's bytes, so the block is copied before
            // CONTINUATION frames are appended to it.
            block_.assign(*block);
            block_stream_ = stream;
            block_ends_stream_ = (flags & NGHTTP2_FLAG_END_STREAM) != 0;
            in_headers_ = true;
            if (flags & NGHTTP2_FLAG_END_HEADERS) return end_headers();
            return std::nullopt;
        }
        case NGHTTP2_CONTINUATION:
            if (!in_headers_ || stream != block_stream_) return std::string("stray CONTINUATION");
            block_.append(payload);
            if (flags & NGHTTP2_FLAG_END_HEADERS) return end_headers();
            return std::nullopt;
        case NGHTTP2_RST_STREAM:
            // A reset ends the stream without the content-length test, and it is accepted even for
            // a stream that never sent headers.
            if (stream == 0 || payload.size() != 4) return std::string("bad RST_STREAM");
            streams_[stream].ended = true;
            return std::nullopt;
        case NGHTTP2_SETTINGS:
            // Each SETTINGS entry is 6 octets: a 2-octet identifier and a 4-octet value.
            if (stream != 0 || payload.size() % 6 != 0) return std::string("bad SETTINGS");
            if ((flags & NGHTTP2_FLAG_ACK) && !payload.empty()) return std::string("SETTINGS ack with a payload");
            return std::nullopt;
        case NGHTTP2_PING:
            // The server may only answer pings, so any PING from it must carry ACK.
            if (stream != 0 || payload.size() != 8 || !(flags & NGHTTP2_FLAG_ACK))
                return std::string("bad PING from the server");
            return std::nullopt;
        case NGHTTP2_GOAWAY:
            if (stream != 0 || payload.size() < 8) return std::string("bad GOAWAY");
            return std::nullopt;
        case NGHTTP2_WINDOW_UPDATE:
            // Accepted on any stream, stream 0 included.
            if (payload.size() != 4) return std::string("bad WINDOW_UPDATE");
            return std::nullopt;
        default:
            return "frame type " + std::to_string(type) + " from the server";
        }
    }

    static std::optional<std::string_view> unpadded(std::uint8_t flags, std::string_view payload) {
        if (!(flags & NGHTTP2_FLAG_PADDED)) return payload;
        if (payload.empty()) return std::nullopt;
        // The first octet gives the pad length. With a 10-octet payload and pad 3, the data is
        // octets 1 to 6, which is 6 octets.
        const std::size_t pad = static_cast<std::uint8_t>(payload[0]);
        if (pad + 1 > payload.size()) return std::nullopt;
        return payload.substr(1, payload.size() - 1 - pad);
    }

    std::optional<std::string> end_headers() {
        in_headers_ = false;
        auto& s = streams_[block_stream_];
        auto* in = reinterpret_cast<const std::uint8_t*>(block_.data());
        std::size_t left = block_.size();
        bool regular_seen = false;
        for (;;) {
            nghttp2_nv nv;
            int inflate_flags = 0;
            // Passing 1 as the final flag tells nghttp2 the whole block is in hand; each call
            // emits at most one field.
            const auto used = nghttp2_hd_inflate_hd2(inflater_, &nv, &inflate_flags, in, left, 1);
            if (used < 0) return std::string("undecodable header block");
            in += used;
            left -= static_cast<std::size_t>(used);
            if (inflate_flags & NGHTTP2_HD_INFLATE_EMIT) {
                std::string name(reinterpret_cast<const char*>(nv.name), nv.namelen);
                std::string value(reinterpret_cast<const char*>(nv.value), nv.valuelen);
                if (name == ":status") {
                    // :status must come before every regular field and appear once, as three
                    // digits.
                    if (regular_seen || s.fields.status != 0 || value.size() != 3 || !is_digits(value))
                        return "bad :status " + value;
                    s.fields.status = std::stoi(value);
                } else if (name.starts_with(':')) {
                    return "pseudo-header " + name + " in a response";
                } else {
                    regular_seen = true;
                    s.fields.values[name].push_back(value);
                }
            }
            if (inflate_flags & NGHTTP2_HD_INFLATE_FINAL) {
                // Resets the inflater's per-block state so the next header block decodes from a
                // clean start.
                nghttp2_hd_inflate_end_headers(inflater_);
                break;
            }
            // A call that consumed nothing with no input left cannot make progress, so the loop
            // stops instead of spinning.
            if (used == 0 && left == 0) return std::string("header block ends early");
        }
        if (auto fault = check_fields(s.fields)) return fault;
        if (block_ends_stream_) return end_stream(s);
        return std::nullopt;
    }

    static std::optional<std::string> end_stream(StreamState& s) {
        s.ended = true;
        // The field is known to be there: DATA is accepted only after headers_seen, and
        // end_headers returns before this point whenever check_fields fails.
        const std::size_t length = std::stoull(*s.fields.one("content-length"));
        if (s.data == length) return std::nullopt;
        // As in HTTP/1, only 403 and 405 may end with no DATA whatever their content-length says.
        if (s.data == 0 && may_elide_body(s.fields.status)) return std::nullopt;
        return "DATA of " + std::to_string(s.data) + " octets for content-length " + std::to_string(length);
    }

    nghttp2_hd_inflater* inflater_ = nullptr;
    // Keyed by stream id; entries are never removed, so a stream id cannot carry a second
    // response.
    std::map<std::uint32_t, StreamState> streams_;
    std::string block_;
    std::uint32_t block_stream_ = 0;
    // Remembers END_STREAM from the HEADERS frame, since the flag is not repeated on CONTINUATION
    // frames.
    bool block_ends_stream_ = false;
    bool in_headers_ = false;
};

}  // namespace nimbrel::fuzz
