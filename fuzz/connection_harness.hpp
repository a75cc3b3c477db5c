#pragma once
// One whole connection through `serve_connection`, in process: a socketpair
// stands for the TCP connection, and one io_context runs the session, its
// route work and the client's side. Nothing waits on a clock: the client
// writes the input, lets the server answer whatever the input completes,
// half-closes, and reads until the server has closed.
//
// The route work calls fake operations, so no process is ever launched.

#include <array>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>

#include "service/hub/connection.hpp"
#include "service/hub/routes.hpp"

namespace nimbrel::fuzz {

namespace net = boost::asio;

// Replies that no real operation gives and that never look like a status
// line, so a checker can tell a body from the next response.
inline const hub::CoreOperations& fake_operations() {
    static const hub::CoreOperations ops{
        [](hub::StartParams params) { return "started " + params.path; },
        [] {},
        [] { return std::string("one\n\ntwo\n"); },
        "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
    };
    return ops;
}

struct Exchange {
    std::string reply;    // every byte the server wrote, in order
    bool closed = false;  // the server closed its side
};

[[noreturn]] inline void harness_failure(const char* what, std::string_view reply) {
    std::fprintf(stderr, "connection fault: %s\nreply (%zu bytes): %.*s\n", what, reply.size(),
                 static_cast<int>(reply.size() > 2000 ? 2000 : reply.size()), reply.data());
    std::abort();
}

class ConnectionHarness {
public:
    Exchange run(std::string_view input) {
        context_.restart();
        net::local::stream_protocol::socket client(context_);
        net::local::stream_protocol::socket server(context_);
        net::local::connect_pair(client, server);
        // The sessions only read, write, shut down and close their socket,
        // all of which a stream socket of any family does alike.
        net::ip::tcp::socket adopted(context_);
        adopted.assign(net::ip::tcp::v4(), server.release());
        hub::serve_connection(std::move(adopted), context_.get_executor(), fake_operations());

        auto state = std::make_shared<ReadState>();
        read(client, state);
        net::async_write(client, net::buffer(input.data(), input.size()),
                         [](const boost::system::error_code&, std::size_t) {});
        // Everything the input completes is answered before the half-close,
        // so route work that goes through the pool has its chance to reply.
        settle();
        boost::system::error_code ignored;
        client.shutdown(net::socket_base::shutdown_send, ignored);
        settle();
        if (!state->closed) {
            harness_failure("the server left the connection open after the client half-closed and went quiet",
                            state->reply);
        }
        if (!context_.stopped()) {
            // A timer or an operation still pending after the connection ended
            // would keep the session's memory for a full time-out.
            harness_failure("work left pending after the connection ended", state->reply);
        }
        return {std::move(state->reply), state->closed};
    }

private:
    struct ReadState {
        std::array<char, 16384> chunk{};
        std::string reply;
        bool closed = false;
    };

    static void read(net::local::stream_protocol::socket& client, std::shared_ptr<ReadState> state) {
        client.async_read_some(net::buffer(state->chunk),
                               [&client, state](const boost::system::error_code& ec, std::size_t n) {
                                   state->reply.append(state->chunk.data(), n);
                                   // End of stream, or a reset because the server
                                   // closed with our bytes unread: either way it
                                   // has closed.
                                   if (ec) {
                                       state->closed = true;
                                       return;
                                   }
                                   read(client, state);
                               });
    }

    // Runs ready handlers until none is left: every socket is then waiting
    // for the peer, and with both ends here that means the exchange is still.
    void settle() {
        while (context_.poll() > 0) {
        }
    }

    net::io_context context_{1};
};

}  // namespace nimbrel::fuzz
