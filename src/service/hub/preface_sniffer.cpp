// Tells HTTP/2 with prior knowledge from HTTP/1 by the connection's first
// octets: the 24-byte preface, or anything that stops matching it.

#include <array>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/error.hpp>

#include "service/hub/connection.hpp"

namespace nimbrel::hub {
namespace {

namespace beast = boost::beast;
namespace net = boost::asio;

class PrefaceSniffer : public std::enable_shared_from_this<PrefaceSniffer> {
public:
    PrefaceSniffer(net::ip::tcp::socket&& socket, net::any_io_executor pool, const CoreOperations& ops)
        : stream_(std::move(socket)), pool_(std::move(pool)), ops_(ops) {}

    // Called on the accept loop's thread: hop onto the connection's strand.
    void run() {
        net::dispatch(stream_.get_executor(),
                      beast::bind_front_handler(&PrefaceSniffer::start, shared_from_this()));
    }

private:
    void start() {
        stream_.expires_after(ConnectionLimits::head_timeout);
        read();
    }

    void read() {
        // Never ask for more than the preface's rest: an HTTP/1 request
        // shorter than the preface must not wait for bytes that never come.
        std::size_t wanted = http2_preface.size() - seen_.size();
        stream_.async_read_some(net::buffer(chunk_.data(), wanted),
                                beast::bind_front_handler(&PrefaceSniffer::on_read, shared_from_this()));
    }

    void on_read(beast::error_code ec, std::size_t n) {
        if (ec) return;  // gone or stalled before saying anything
        seen_.append(chunk_.data(), n);
        if (!http2_preface.starts_with(seen_)) {
            return serve_http1(std::move(stream_), seen_, ops_);
        }
        if (seen_.size() == http2_preface.size()) {
            return serve_http2(stream_.release_socket(), seen_, pool_, ops_);
        }
        read();
    }

    beast::tcp_stream stream_;
    net::any_io_executor pool_;
    const CoreOperations& ops_;
    std::array<char, 24> chunk_{};
    std::string seen_;
};

}  // namespace

void serve_connection(net::ip::tcp::socket socket, net::any_io_executor pool, const CoreOperations& ops) {
    std::make_shared<PrefaceSniffer>(std::move(socket), std::move(pool), ops)->run();
}

}  // namespace nimbrel::hub
