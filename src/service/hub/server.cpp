// The runtime, the loopback listener and its accept loop.

#include "service/hub/server.hpp"

#include <chrono>
#include <exception>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/platform.hpp"
#include "service/hub/connection.hpp"

namespace nimbrel::hub {
namespace {

namespace net = boost::asio;
using net::ip::tcp;

constexpr int listen_backlog = 128;
constexpr std::chrono::seconds accept_failure_pause{1};

// Lets `serve_control_api`, which runs on the body's context, find the
// workers' context without a global: it is a service of the body's context.
class WorkerPool : public net::execution_context::service {
public:
    using key_type = WorkerPool;
    static inline net::execution_context::id id;

    explicit WorkerPool(net::execution_context& owner) : service(owner) {}
    net::io_context* workers = nullptr;

private:
    void shutdown() override {}
};

[[noreturn]] void listener_failed(platform::ErrorCode code) {
    platform::fatal("error binding to 127.0.0.1:" + std::to_string(control_port) +
                    ": error creating server listener: " + platform::os_error_text(code));
}

// Failures that concern only the one connection that was being accepted.
bool is_connection_failure(const boost::system::error_code& ec) {
    return ec == net::error::connection_refused || ec == net::error::connection_reset ||
           ec == net::error::connection_aborted;
}

void run_workers(net::io_context& context) {
    // A handler that throws loses its own connection, not the worker.
    for (;;) {
        try {
            context.run();
            return;
        } catch (...) {
        }
    }
}

}  // namespace

void run_on_runtime(unsigned worker_threads, ServiceBody body) {
    if (worker_threads == 0) worker_threads = 1;
    net::io_context body_context{1};
    net::io_context workers{static_cast<int>(worker_threads)};
    auto keep_running = net::make_work_guard(workers);
    net::use_service<WorkerPool>(body_context).workers = &workers;

    std::vector<std::thread> threads;
    auto shut_down = [&] {
        keep_running.reset();
        workers.stop();
        for (auto& thread : threads) thread.join();
    };
    try {
        threads.reserve(worker_threads);
        for (unsigned i = 0; i < worker_threads; ++i) threads.emplace_back([&workers] { run_workers(workers); });
    } catch (const std::system_error&) {
        // The runtime cannot be built: the body never runs.
        return shut_down();
    }

    try {
        net::co_spawn(body_context, std::move(body), [](std::exception_ptr) {});
        body_context.run();
    } catch (...) {
        // Whatever the body ended with is dropped.
    }
    shut_down();
}

net::awaitable<void> serve_control_api() {
    auto executor = co_await net::this_coro::executor;
    auto& context = static_cast<net::io_context&>(net::query(executor, net::execution::context));
    net::io_context* pool = net::use_service<WorkerPool>(context).workers;
    if (!pool) pool = &context;  // not on a runtime: serve everything here
    const CoreOperations& ops = real_core_operations();

    auto listener = platform::create_loopback_listener(control_port, listen_backlog);
    if (auto* code = std::get_if<platform::ErrorCode>(&listener)) listener_failed(*code);
    const platform::NativeSocket native = std::get<platform::NativeSocket>(listener);

    // The native socket is adopted as it is: building the acceptor from an
    // endpoint would set SO_REUSEADDR.
    tcp::acceptor acceptor(executor);
    boost::system::error_code ec;
    acceptor.assign(tcp::v4(), static_cast<tcp::acceptor::native_handle_type>(native), ec);
    if (ec) {
        platform::close_socket(native);
        listener_failed(ec.value());
    }

    net::steady_timer pause(executor);
    for (;;) {
        auto [accept_error, socket] =
            co_await acceptor.async_accept(net::make_strand(*pool), net::as_tuple(net::use_awaitable));
        if (accept_error) {
            if (is_connection_failure(accept_error)) continue;
            // Out of descriptors or memory: let the system recover rather than spin.
            pause.expires_after(accept_failure_pause);
            co_await pause.async_wait(net::as_tuple(net::use_awaitable));
            continue;
        }
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        boost::system::error_code address_error;
        socket.local_endpoint(address_error);
        if (address_error) co_return;
        serve_connection(tcp::socket(std::move(socket)), pool->get_executor(), ops);
    }
}

}  // namespace nimbrel::hub
