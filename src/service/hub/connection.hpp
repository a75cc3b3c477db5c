#pragma once
// What the accept loop hands a connection to: the preface sniffer, which
// passes it on to the HTTP/1 or the HTTP/2 session. Internal to the server.

#include <chrono>
#include <cstddef>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "service/hub/routes.hpp"

namespace nimbrel::hub {

// Limits the protocol leaves open. A stalled client is dropped after these;
// a slow one never delays another, since every read and write is async.
struct ConnectionLimits {
    // Waiting for (the rest of) a request head, idle keep-alive included.
    static constexpr std::chrono::seconds head_timeout{60};
    // Reading a body, or writing a response.
    static constexpr std::chrono::seconds transfer_timeout{60};
    // After the last response on a closing connection: how long its unread
    // input is drained so that the close does not reset the response away.
    static constexpr std::chrono::seconds linger_timeout{3};
    // An HTTP/2 connection with no traffic and no request in progress.
    static constexpr std::chrono::seconds http2_idle_timeout{60};

    static constexpr std::size_t http1_header_limit = 64 * 1024;
    // A body that no route reads is skipped up to this size to keep the
    // connection; past it the connection closes after the response.
    static constexpr std::size_t http1_skipped_body_limit = 1024 * 1024;

    static constexpr unsigned http2_max_concurrent_streams = 100;
    static constexpr std::size_t http2_max_header_list_size = 16777216;
    static constexpr unsigned http2_window_size = 1048576;
    static constexpr unsigned http2_max_frame_size = 16384;
    // Start bodies held at once on one HTTP/2 connection.
    static constexpr std::size_t http2_body_budget = 8 * 1024 * 1024;
};

inline constexpr std::string_view http2_preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// `socket` runs on its own strand; `pool` is the worker pool that runs
// blocking route work.
void serve_connection(boost::asio::ip::tcp::socket socket, boost::asio::any_io_executor pool,
                      const CoreOperations& ops);

void serve_http1(boost::beast::tcp_stream stream, std::string_view already_read,
                 const CoreOperations& ops);
void serve_http2(boost::asio::ip::tcp::socket socket, std::string_view already_read,
                 boost::asio::any_io_executor pool, const CoreOperations& ops);

}  // namespace nimbrel::hub
