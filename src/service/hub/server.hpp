#pragma once
// The runtime and the ControlServer: the loopback listener, its accept loop
// and the hand-over of each connection to an HTTP session.

#include <cstdint>
#include <functional>

#include <boost/asio/awaitable.hpp>

namespace nimbrel::hub {

inline constexpr std::uint16_t control_port = 47890;

// The service body: runs on the calling thread of `run_on_runtime`.
using ServiceBody = std::function<boost::asio::awaitable<void>()>;

// Builds the runtime with `worker_threads` workers, runs `body` to its end on
// the calling thread (which blocks meanwhile), drops whatever it ended with,
// shuts the runtime down and returns.
void run_on_runtime(unsigned worker_threads, ServiceBody body);

// Sets up the listener on 127.0.0.1:47890 (a failure is fatal) and accepts
// connections, each served on the workers. Completes only if the server
// ends.
boost::asio::awaitable<void> serve_control_api();

}  // namespace nimbrel::hub
