// HTTP/1.0 and HTTP/1.1 on one connection: requests read one at a time
// (pipelined ones wait in the buffer, so answers go out in order), each
// guarded, routed and answered with lower-case header names.

#include <array>
#include <charconv>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include "service/hub/connection.hpp"
#include "service/hub/guard.hpp"
#include "service/hub/http_date.hpp"

namespace nimbrel::hub {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;

constexpr std::string_view continue_line = "HTTP/1.1 100 Continue\r\n\r\n";

// A malformed message, as opposed to a connection that broke or timed out.
bool is_message_error(const beast::error_code& ec) {
    return ec.category() == http::make_error_code(http::error::bad_method).category() &&
           ec != http::error::end_of_stream && ec != http::error::partial_message &&
           ec != http::error::need_more;
}

Response status_only(int status) { return {status, {}, {}}; }

class Http1Session : public std::enable_shared_from_this<Http1Session> {
public:
    Http1Session(beast::tcp_stream&& stream, std::string_view already_read, const CoreOperations& ops)
        : stream_(std::move(stream)), ops_(ops) {
        buffer_.commit(net::buffer_copy(buffer_.prepare(already_read.size()), net::buffer(already_read)));
    }

    void run() { read_head(); }

private:
    // ---- One request ------------------------------------------------------

    void read_head() {
        parser_.emplace();
        parser_->header_limit(ConnectionLimits::http1_header_limit);
        // The declared length is judged after routing, by whoever reads it.
        parser_->body_limit(boost::none);
        request_known_ = false;
        keep_alive_ = false;
        head_request_ = false;
        stream_.expires_after(ConnectionLimits::head_timeout);
        http::async_read_header(stream_, buffer_, *parser_,
                                beast::bind_front_handler(&Http1Session::on_head, shared_from_this()));
    }

    void on_head(beast::error_code ec, std::size_t) {
        if (ec == http::error::header_limit) return respond(status_only(431));
        if (is_message_error(ec)) return respond(status_only(400));
        if (ec) return;  // end of stream, a broken connection or a time-out

        // The parser admits only HTTP/1.0 and HTTP/1.1.
        const auto& request = parser_->get();
        request_known_ = true;
        keep_alive_ = request.keep_alive();
        head_request_ = request.method_string() == "HEAD";

        std::vector<std::string_view> hosts;
        for (auto [it, end] = request.equal_range(http::field::host); it != end; ++it) {
            hosts.push_back(it->value());
        }
        if (auto authority = target_authority(request.target())) hosts.push_back(*authority);
        GuardInput guard{hosts, request.count(http::field::origin) > 0};
        if (auto refused = guard_request(guard)) return respond_skipping_body(std::move(*refused));

        RequestHead head{request.method_string(), request.target(), std::nullopt};
        if (auto it = request.find(http::field::content_type); it != request.end()) {
            head.content_type = it->value();
        }
        // Operations may block this worker thread; that is by design.
        auto routed = route_request(head, ops_);
        if (auto* response = std::get_if<Response>(&routed)) {
            return respond_skipping_body(std::move(*response));
        }
        read_start_body();
    }

    bool expects_continue() const {
        const auto& request = parser_->get();
        auto it = request.find(http::field::expect);
        return it != request.end() && beast::iequals(it->value(), "100-continue");
    }

    // ---- The start body -----------------------------------------------------

    void read_start_body() {
        if (parser_->is_done()) return finish(BodyRead{});
        auto declared = parser_->content_length();
        if (declared && *declared > start_body_limit) return refuse_body(std::string(body_too_large_cause));
        parser_->body_limit(start_body_limit);
        if (expects_continue() && parser_->get().version() == 11) {
            stream_.expires_after(ConnectionLimits::transfer_timeout);
            net::async_write(stream_, net::buffer(continue_line),
                             beast::bind_front_handler(&Http1Session::on_continue_sent, shared_from_this()));
            return;
        }
        read_body();
    }

    void on_continue_sent(beast::error_code ec, std::size_t) {
        if (ec) return;
        read_body();
    }

    void read_body() {
        stream_.expires_after(ConnectionLimits::transfer_timeout);
        http::async_read(stream_, buffer_, *parser_,
                         beast::bind_front_handler(&Http1Session::on_body, shared_from_this()));
    }

    void on_body(beast::error_code ec, std::size_t) {
        if (ec == http::error::body_limit) return refuse_body(std::string(body_too_large_cause));
        if (is_message_error(ec)) return refuse_body(ec.message());
        if (ec) return;  // nobody left to answer
        finish(BodyRead{std::move(parser_->get().body())});
    }

    // The rest of a refused body is not read, so nothing after it can be
    // told apart from it: the connection ends with this response.
    void refuse_body(std::string cause) {
        keep_alive_ = false;
        respond(finish_start(BodyReadFailed{std::move(cause)}, ops_));
    }

    void finish(std::variant<BodyRead, BodyReadFailed> body) { respond(finish_start(std::move(body), ops_)); }

    // ---- A body that no route reads --------------------------------------------

    void respond_skipping_body(Response response) {
        if (parser_->is_done()) return respond(std::move(response));
        auto declared = parser_->content_length();
        // A client that waits for a 100 will not send the body; one that sends a
        // large body is not worth waiting for.
        if (expects_continue() || (declared && *declared > ConnectionLimits::http1_skipped_body_limit)) {
            keep_alive_ = false;
            return respond(std::move(response));
        }
        pending_ = std::move(response);
        parser_->body_limit(ConnectionLimits::http1_skipped_body_limit);
        stream_.expires_after(ConnectionLimits::transfer_timeout);
        http::async_read(stream_, buffer_, *parser_,
                         beast::bind_front_handler(&Http1Session::on_skipped, shared_from_this()));
    }

    void on_skipped(beast::error_code ec, std::size_t) {
        if (ec && !is_message_error(ec) && ec != http::error::body_limit) return;
        if (ec) keep_alive_ = false;
        respond(std::move(*pending_));
    }

    // ---- The response ---------------------------------------------------------

    void respond(Response response) {
        // A head that could not be read leaves no request to go on with.
        if (!request_known_) keep_alive_ = false;
        const unsigned version = request_known_ && parser_->get().version() == 10 ? 10 : 11;

        // The head goes into a buffer that the session keeps, in the form a
        // message serializer would give it (same status line, reason phrase,
        // field order and case): no field list to build and free per request.
        head_.clear();
        head_ += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
        append_decimal(head_, static_cast<std::size_t>(response.status));
        head_ += ' ';
        head_ += http::obsolete_reason(static_cast<http::status>(response.status));
        head_ += "\r\n";
        if (!response.content_type.empty()) {
            head_ += "content-type: ";
            head_ += response.content_type;
            head_ += "\r\n";
        }
        head_ += "content-length: ";
        append_decimal(head_, response.body.size());
        head_ += "\r\ndate: ";
        head_ += current_http_date();
        head_ += "\r\n";
        if (!keep_alive_ && version == 11) head_ += "connection: close\r\n";
        if (keep_alive_ && version == 10) head_ += "connection: keep-alive\r\n";
        head_ += "\r\n";
        // A response to HEAD describes the body it leaves out.
        body_ = head_request_ ? std::string() : std::move(response.body);

        stream_.expires_after(ConnectionLimits::transfer_timeout);
        const std::array<net::const_buffer, 2> message{net::buffer(head_), net::buffer(body_)};
        net::async_write(stream_, message,
                         beast::bind_front_handler(&Http1Session::on_written, shared_from_this()));
    }

    static void append_decimal(std::string& out, std::size_t value) {
        char digits[24];
        out.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
    }

    void on_written(beast::error_code ec, std::size_t) {
        // An idle connection holds no copy of the last body. Swapped, not
        // assigned: assigning an empty string keeps the old allocation.
        std::string().swap(body_);
        if (ec) return;
        if (keep_alive_) return read_head();
        close();
    }

    // ---- Closing ---------------------------------------------------------------

    // Half-close, then drain what the client still sends for a moment: closing
    // with unread input would reset the connection and could destroy the
    // response before the client has read it.
    void close() {
        beast::error_code ec;
        stream_.socket().shutdown(net::ip::tcp::socket::shutdown_send, ec);
        if (ec) return;
        stream_.expires_after(ConnectionLimits::linger_timeout);
        linger();
    }

    void linger() {
        stream_.async_read_some(net::buffer(scratch_),
                                [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                    if (!ec) self->linger();
                                });
    }

    beast::tcp_stream stream_;
    const CoreOperations& ops_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    std::string head_;
    std::string body_;
    std::optional<Response> pending_;
    bool request_known_ = false;
    bool keep_alive_ = false;
    bool head_request_ = false;
    std::array<char, 4096> scratch_{};
};

}  // namespace

void serve_http1(beast::tcp_stream stream, std::string_view already_read, const CoreOperations& ops) {
    std::make_shared<Http1Session>(std::move(stream), already_read, ops)->run();
}

}  // namespace nimbrel::hub
