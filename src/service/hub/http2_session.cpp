// HTTP/2 with prior knowledge over one connection, through nghttp2's server
// session. The connection's I/O and nghttp2 live on the connection's strand;
// route work that may block runs on the worker pool and its reply comes back
// to the strand, so one slow request never stalls the other streams.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <nghttp2/nghttp2.h>

#include "service/hub/connection.hpp"
#include "service/hub/guard.hpp"
#include "service/hub/http_date.hpp"

namespace nimbrel::hub {
namespace {

namespace net = boost::asio;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// Reinterprets nghttp2's byte pointer as characters without copying. The view is only good while
// nghttp2's buffer is, so the callbacks copy into std::string before keeping anything.
std::string_view view(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// Builds an nghttp2 name/value pair that points straight at the caller's characters and copies
// nothing here. Both strings must stay alive until the submit call that receives the pair has
// returned.
nghttp2_nv header(std::string_view name, std::string_view value) {
    return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
            reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
            NGHTTP2_NV_FLAG_NONE};
}

// Accepts plain decimal digits only: an empty text, a sign, a space or any other non-digit gives
// nullopt. The 19-digit cap keeps the sum from wrapping, since nineteen nines (about 1e19) stay
// below 2^64 (about 1.8e19). For example, "1024" accumulates 1, 10, 102, 1024.
std::optional<std::uint64_t> parse_length(std::string_view text) {
    if (text.empty() || text.size() > 19) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

// One request stream: what the route layer and the guard read of its head,
// its body while the start route collects it, and its response while
// nghttp2 sends it.
struct Stream {
    // A stream goes either from head straight to answering, or through reading_body when the start
    // route needs the body. DATA is stored only in reading_body.
    enum class State {
        head,          // headers still arriving
        reading_body,  // the start route wants the body
        answering,     // the response is decided or being worked out; DATA is dropped
    };

    std::int32_t id = 0;
    State state = State::head;
    // A running total in HTTP/2's accounting: each field counts its name plus its value plus 32.
    // For example, content-type: application/json adds 12 + 16 + 32 = 60.
    std::size_t header_list_size = 0;
    std::string method;
    std::string path;
    // Every value is kept, because the guard receives all of them and not just the first.
    std::vector<std::string> hosts;  // :authority and any host fields
    std::optional<std::string> content_type;
    // Set by the last content-length field. nullopt when that field is absent or is not plain
    // digits.
    std::optional<std::uint64_t> declared_length;
    bool has_origin = false;

    // While the body is held, its bytes are also counted in the session's buffered_body_bytes_.
    // release_body takes them off again.
    std::string body;
    Response response;
    // The number of response.body bytes already handed to nghttp2 by read_response_body.
    std::size_t sent = 0;
    // Set by both respond and reset_stream, so a second answer for the same stream (for example, a
    // pool reply after a reset) is ignored.
    bool responded = false;
};

// Owns the nghttp2 server session and every stream of one connection. Pending reads, writes, timer
// waits and pool jobs each hold a shared_ptr, so the object lives until the last of them finishes.
class Http2Session : public std::enable_shared_from_this<Http2Session> {
public:
    Http2Session(net::ip::tcp::socket&& socket, net::any_io_executor pool, const CoreOperations& ops)
        : socket_(std::move(socket)), pool_(std::move(pool)), ops_(ops), idle_timer_(socket_.get_executor()) {}

    // Runs only after every handler holding the shared_ptr has finished, so no callback can reach
    // a freed nghttp2 session.
    ~Http2Session() {
        if (session_) nghttp2_session_del(session_);
    }

    Http2Session(const Http2Session&) = delete;
    Http2Session& operator=(const Http2Session&) = delete;

    // On the connection's strand, with the preface already read.
    void run(std::string_view already_read) {
        // If set-up or the first bytes fail, no read is left pending. The temporary shared_ptr in
        // serve_http2 is then the last owner, and the socket goes with the object.
        if (!open_session()) return;
        // Feeds the bytes the sniffer already consumed (the client preface) first, so nghttp2 sees
        // the connection from its very start.
        auto consumed = nghttp2_session_mem_recv(
            session_, reinterpret_cast<const std::uint8_t*>(already_read.data()), already_read.size());
        if (consumed < 0) return;
        last_activity_ = Clock::now();
        arm_idle_timer();
        // Sends the SETTINGS queued in open_session, plus any replies to what was just fed in,
        // before the first read is issued.
        flush();
        read();
    }

private:
    // ---- Set-up ----------------------------------------------------------------

    bool open_session() {
        // The callbacks object only describes the handlers. It is deleted right after the session
        // is created, whether or not creation succeeded.
        nghttp2_session_callbacks* callbacks = nullptr;
        if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
        nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &Http2Session::on_begin_headers);
        nghttp2_session_callbacks_set_on_header_callback(callbacks, &Http2Session::on_header);
        nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Http2Session::on_frame_recv);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &Http2Session::on_data_chunk);
        nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Http2Session::on_stream_close);
        // Passes this as user_data, which self() recovers inside each static callback.
        int rv = nghttp2_session_server_new(&session_, callbacks, this);
        nghttp2_session_callbacks_del(callbacks);
        if (rv != 0) {
            // Cleared so the destructor does not delete a session that was never made.
            session_ = nullptr;
            return false;
        }
        // Only queued here; the first flush() puts these settings on the wire.
        const std::array<nghttp2_settings_entry, 4> settings{{
            {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, ConnectionLimits::http2_max_concurrent_streams},
            {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, ConnectionLimits::http2_window_size},
            {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, ConnectionLimits::http2_max_frame_size},
            {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE,
             static_cast<std::uint32_t>(ConnectionLimits::http2_max_header_list_size)},
        }};
        if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size()) != 0) {
            return false;
        }
        // INITIAL_WINDOW_SIZE covers streams only. The connection-level window (stream 0) starts
        // at the protocol default of 65535 and is raised to the same size here.
        return nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0,
                                                     ConnectionLimits::http2_window_size) == 0;
    }

    // ---- nghttp2 callbacks (on the strand, inside mem_recv or mem_send) ---------------

    static Http2Session& self(void* user_data) { return *static_cast<Http2Session*>(user_data); }

    // Returns null for ids with no recorded request stream, such as a stream that is already
    // closed or whose first HEADERS was not a request.
    Stream* find_stream(std::int32_t id) {
        auto it = streams_.find(id);
        return it == streams_.end() ? nullptr : it->second.get();
    }

    static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
        // Only a request's opening HEADERS creates a record. Trailers and other frames reuse the
        // existing record or find none.
        if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
        auto stream = std::make_unique<Stream>();
        stream->id = frame->hd.stream_id;
        self(user_data).streams_[stream->id] = std::move(stream);
        return 0;
    }

    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                         std::size_t name_length, const std::uint8_t* value, std::size_t value_length,
                         std::uint8_t, void* user_data) {
        Stream* stream = self(user_data).find_stream(frame->hd.stream_id);
        if (!stream) return 0;
        // The announced header list limit, which nghttp2 leaves to us. The
        // failure resets just this stream.
        stream->header_list_size += name_length + value_length + 32;
        if (stream->header_list_size > ConnectionLimits::http2_max_header_list_size) {
            return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        }
        // Trailer fields still count toward the size limit above; they are just not parsed.
        if (stream->state != Stream::State::head) return 0;  // trailers are not looked at
        std::string_view n = view(name, name_length);
        std::string_view v = view(value, value_length);
        if (n == ":method") {
            stream->method = v;
        } else if (n == ":path") {
            stream->path = v;
        } else if (n == ":authority" || n == "host") {
            stream->hosts.emplace_back(v);
        } else if (n == "content-type") {
            // The first content-type wins, whereas a repeated :method, :path or content-length
            // overwrites the earlier one.
            if (!stream->content_type) stream->content_type = std::string(v);
        } else if (n == "content-length") {
            stream->declared_length = parse_length(v);
        } else if (n == "origin") {
            stream->has_origin = true;
        }
        return 0;
    }

    // Runs once a whole frame has arrived, so handle_request sees every header field. A HEADERS
    // frame that also carries END_STREAM reaches body_complete right away with an empty body, if
    // the start route switched the stream to reading_body.
    static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
        auto& session = self(user_data);
        Stream* stream = session.find_stream(frame->hd.stream_id);
        if (!stream) return 0;
        const bool end_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
        // Trailers have category HCAT_HEADERS, not HCAT_REQUEST, so they never route a request
        // twice.
        if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
            session.handle_request(*stream);
        }
        if (end_stream && stream->state == Stream::State::reading_body) session.body_complete(*stream);
        return 0;
    }

    // Only streams in reading_body keep DATA. The two limits fail differently: a body over
    // start_body_limit gets the start route's too-large reply, while hitting the connection-wide
    // budget resets the stream so the client can retry it.
    static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                             std::size_t length, void* user_data) {
        auto& session = self(user_data);
        Stream* stream = session.find_stream(stream_id);
        if (!stream || stream->state != Stream::State::reading_body) return 0;
        if (stream->body.size() + length > start_body_limit) {
            session.body_refused(*stream);
            return 0;
        }
        if (session.buffered_body_bytes_ + length > ConnectionLimits::http2_body_budget) {
            // Too many bodies at once on this connection; the request was not
            // processed, so the client may send it again.
            session.reset_stream(*stream, NGHTTP2_REFUSED_STREAM);
            return 0;
        }
        stream->body.append(reinterpret_cast<const char*>(data), length);
        session.buffered_body_bytes_ += length;
        return 0;
    }

    // Removes the stream and returns its held body bytes to the budget. A pool job still running
    // for this id later finds no stream, and its reply is dropped.
    static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user_data) {
        auto& session = self(user_data);
        auto it = session.streams_.find(stream_id);
        if (it == session.streams_.end()) return 0;
        session.release_body(*it->second);
        session.streams_.erase(it);
        return 0;
    }

    // Copies the next slice of response.body into nghttp2's buffer and sets EOF on the last one.
    // For example, with a 40000-byte body and 16384-byte requests it returns 16384, 16384, then
    // 7232 with EOF. respond installs this only for a non-empty body.
    static ssize_t read_response_body(nghttp2_session*, std::int32_t, std::uint8_t* buffer, std::size_t length,
                                      std::uint32_t* data_flags, nghttp2_data_source* source, void*) {
        auto& stream = *static_cast<Stream*>(source->ptr);
        const std::string& body = stream.response.body;
        std::size_t n = std::min(length, body.size() - stream.sent);
        std::memcpy(buffer, body.data() + stream.sent, n);
        stream.sent += n;
        if (stream.sent == body.size()) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
        return static_cast<ssize_t>(n);
    }

    // ---- Requests --------------------------------------------------------------------

    void handle_request(Stream& stream) {
        // Set before any answer, so DATA arriving while the answer is worked out is dropped rather
        // than buffered.
        stream.state = Stream::State::answering;
        // These views point into stream.hosts and are used only during this call.
        std::vector<std::string_view> hosts(stream.hosts.begin(), stream.hosts.end());
        if (auto refused = guard_request({hosts, stream.has_origin})) return respond(stream, std::move(*refused));

        RequestHead head{stream.method, stream.path, std::nullopt};
        if (stream.content_type) head.content_type = *stream.content_type;
        auto matched = match_route(head);
        if (auto* response = std::get_if<Response>(&matched)) return respond(stream, std::move(*response));
        if (auto* route = std::get_if<AcceptedRoute>(&matched)) {
            return run_on_pool(stream, [route = *route, &ops = ops_] { return run_route(route, ops); });
        }
        if (stream.declared_length && *stream.declared_length > start_body_limit) {
            return respond(stream, finish_start(BodyReadFailed{std::string(body_too_large_cause)}, ops_));
        }
        stream.state = Stream::State::reading_body;
    }

    // Called on END_STREAM while collecting. It hands the collected bytes to finish_start on the
    // pool, since starting the core may block.
    void body_complete(Stream& stream) {
        stream.state = Stream::State::answering;
        std::string body = std::move(stream.body);
        release_body(stream);
        run_on_pool(stream, [body = std::move(body), &ops = ops_]() mutable {
            return finish_start(BodyRead{std::move(body)}, ops);
        });
    }

    // The failure path calls no core operation, so it answers directly on the strand instead of
    // going through the pool.
    void body_refused(Stream& stream) {
        stream.state = Stream::State::answering;
        release_body(stream);
        respond(stream, finish_start(BodyReadFailed{std::string(body_too_large_cause)}, ops_));
    }

    // Every path that drops a held body goes through here, which keeps buffered_body_bytes_ equal
    // to the sum of the bodies still held. shrink_to_fit gives the memory back rather than only
    // emptying the string.
    void release_body(Stream& stream) {
        buffered_body_bytes_ -= stream.body.size();
        stream.body.clear();
        stream.body.shrink_to_fit();
    }

    // Marks the stream answered, so no later respond submits HEADERS after the RST_STREAM, and
    // drops any DATA still in flight.
    void reset_stream(Stream& stream, std::uint32_t error) {
        stream.state = Stream::State::answering;
        stream.responded = true;
        release_body(stream);
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id, error);
    }

    // The operations may block; they run on the pool, and the reply is
    // submitted back on the strand if the stream is still open by then.
    template <class Work>
    void run_on_pool(Stream& stream, Work work) {
        if (jobs_in_flight_ >= ConnectionLimits::http2_max_concurrent_streams) {
            // Streams the client reset still hold their work; do not let a
            // client pile up more than it may have open.
            return reset_stream(stream, NGHTTP2_REFUSED_STREAM);
        }
        ++jobs_in_flight_;
        // Captures the stream id rather than the Stream pointer, because the stream may close and
        // be erased while the work runs.
        net::post(pool_, [self = shared_from_this(), id = stream.id, work = std::move(work)]() mutable {
            std::optional<Response> response;
            try {
                response = work();
            } catch (...) {
                // Out of memory, most likely: this stream fails, the others go on.
            }
            net::post(self->socket_.get_executor(), [self, id, response = std::move(response)]() mutable {
                // Decremented before the closed check, so the count matches the increment even
                // when the connection is already gone.
                --self->jobs_in_flight_;
                self->last_activity_ = Clock::now();
                if (self->closed_) return;
                if (Stream* stream = self->find_stream(id)) {
                    if (response) {
                        self->respond(*stream, std::move(*response));
                    } else {
                        self->reset_stream(*stream, NGHTTP2_INTERNAL_ERROR);
                    }
                }
                // Sends the submitted reply now, since no read may be pending to trigger a flush.
                self->flush();
            });
        });
    }

    // Submits :status, an optional content-type, content-length and date. The status and length
    // strings are locals, and current_http_date returns this thread's cached text; all of them
    // outlive the submit call that reads them.
    void respond(Stream& stream, Response response) {
        if (stream.responded) return;
        stream.responded = true;
        stream.response = std::move(response);
        const std::string status = std::to_string(stream.response.status);
        const std::string length = std::to_string(stream.response.body.size());
        std::vector<nghttp2_nv> headers{header(":status", status)};
        if (!stream.response.content_type.empty()) {
            headers.push_back(header("content-type", stream.response.content_type));
        }
        headers.push_back(header("content-length", length));
        headers.push_back(header("date", current_http_date()));
        // A response to HEAD describes the body it leaves out.
        const bool with_body = stream.method != "HEAD" && !stream.response.body.empty();
        nghttp2_data_provider provider{};
        // nghttp2 reads the body through this pointer later. The Stream stays at this address in
        // streams_ until on_stream_close erases it.
        provider.source.ptr = &stream;
        provider.read_callback = &Http2Session::read_response_body;
        nghttp2_submit_response(session_, stream.id, headers.data(), headers.size(),
                                with_body ? &provider : nullptr);
    }

    // ---- I/O -----------------------------------------------------------------------

    void read() {
        // At most one read is outstanding, because only on_read issues the next one.
        socket_.async_read_some(net::buffer(read_buffer_), [self = shared_from_this()](error_code ec, std::size_t n) {
            self->on_read(ec, n);
        });
    }

    // The closed_ check comes first, because a read cancelled by close() completes with an error
    // that must not trigger another close.
    void on_read(error_code ec, std::size_t n) {
        if (closed_) return;
        if (ec) return close();
        last_activity_ = Clock::now();
        if (nghttp2_session_mem_recv(session_, read_buffer_.data(), n) < 0) return close();
        flush();
        if (closed_) return;
        // nghttp2 wants no more input, for example after a GOAWAY. The connection then closes once
        // pending output is sent.
        if (!nghttp2_session_want_read(session_)) return close_when_flushed();
        read();
    }

    // Sends whatever nghttp2 has queued; one write at a time.
    void flush() {
        // writing_ keeps write_buffer_ untouched while async_write still uses it; the write's
        // handler calls flush again.
        if (writing_ || closed_) return;
        write_buffer_.clear();
        // Gathers frames until at least 64 KiB; the last one appended can push it past that. Each
        // frame is copied at once, because nghttp2's pointer is only valid until the next mem_send
        // call.
        while (write_buffer_.size() < 64 * 1024) {
            const std::uint8_t* data = nullptr;
            ssize_t n = nghttp2_session_mem_send(session_, &data);
            if (n < 0) return close();
            if (n == 0) break;
            write_buffer_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
        }
        if (write_buffer_.empty()) {
            // With nothing to send and neither side wanting more, the connection closes here. This
            // is how close_when_flushed finishes.
            if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) close();
            return;
        }
        writing_ = true;
        net::async_write(socket_, net::buffer(write_buffer_), [self = shared_from_this()](error_code ec, std::size_t) {
            self->writing_ = false;
            if (self->closed_) return;
            if (ec) return self->close();
            self->last_activity_ = Clock::now();
            self->flush();
        });
    }

    void close_when_flushed() {
        // Closes now only if no write is in progress and nothing is queued.
        if (!writing_ && !nghttp2_session_want_write(session_)) close();
        // Otherwise flush() closes once nothing is left to send.
    }

    // Safe to call more than once. Cancelling the timer and closing the socket makes the pending
    // handlers finish with errors and drop their shared_ptrs.
    void close() {
        if (closed_) return;
        closed_ = true;
        error_code ignored;
        socket_.shutdown(net::ip::tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
        idle_timer_.cancel();
    }

    // A connection with nothing in flight and no traffic for a while is
    // dropped, whether the client went quiet or stopped reading.
    void arm_idle_timer() {
        // The timer is not re-armed on every activity; each expiry checks last_activity_ instead.
        // With a timeout T and traffic at T/2, the first expiry finds the connection not idle and
        // re-arms, so a connection is dropped after between T and 2T of silence.
        idle_timer_.expires_after(ConnectionLimits::http2_idle_timeout);
        idle_timer_.async_wait([self = shared_from_this()](error_code ec) {
            if (ec || self->closed_) return;
            bool idle = Clock::now() - self->last_activity_ >= ConnectionLimits::http2_idle_timeout;
            // Work still on the pool keeps the connection open even when there is no traffic.
            if (idle && self->jobs_in_flight_ == 0) return self->close();
            self->arm_idle_timer();
        });
    }

    net::ip::tcp::socket socket_;
    net::any_io_executor pool_;
    // A reference only: the operations must outlive every session.
    const CoreOperations& ops_;
    net::steady_timer idle_timer_;
    nghttp2_session* session_ = nullptr;
    // Stream records keyed by id. Each Stream stays at a fixed address while in the map, which the
    // response data provider relies on.
    std::map<std::int32_t, std::unique_ptr<Stream>> streams_;
    // Bytes held across all streams still collecting a body, capped at http2_body_budget.
    std::size_t buffered_body_bytes_ = 0;
    // Jobs posted to the pool whose reply has not yet come back to the strand, including jobs for
    // streams that were already reset.
    std::size_t jobs_in_flight_ = 0;
    std::array<std::uint8_t, 16 * 1024> read_buffer_{};
    std::string write_buffer_;
    bool writing_ = false;
    bool closed_ = false;
    Clock::time_point last_activity_{};
};

}  // namespace

void serve_http2(net::ip::tcp::socket socket, std::string_view already_read, net::any_io_executor pool,
                 const CoreOperations& ops) {
    // The temporary shared_ptr is released when this returns. From then on, the handlers that
    // run() left pending keep the session alive.
    std::make_shared<Http2Session>(std::move(socket), std::move(pool), ops)->run(already_read);
}

}  // namespace nimbrel::hub
