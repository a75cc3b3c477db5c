#pragma once
// The capture reader: cuts the core's standard error into lines and appends
// each one to a LogRing.

#include <cstddef>
#include <functional>
#include <span>

#include "platform/platform.hpp"
#include "service/hub/log_ring.hpp"

namespace nimbrel::hub {

inline constexpr std::size_t capture_read_size = 8192;

// A blocking read of up to `buffer.size()` bytes: some bytes, end of stream,
// or a failure.
using ByteStream = std::function<platform::ReadResult(std::span<std::byte> buffer)>;

// Reads `stream` to its end, appending every line to `ring`: the line feed
// and one carriage return directly before it are removed, invalid UTF-8 is
// replaced by U+FFFD, and a last line without a line feed counts too. A read
// failure ends the loop and drops a partly read line.
void run_capture(const ByteStream& stream, LogRing& ring);

// Runs `run_capture` over the pipe on a new detached thread, into the
// process-wide LogRing, and closes the pipe when it ends. If the thread
// cannot be created the process ends.
void start_capture(platform::UniqueHandle stderr_read);

}  // namespace nimbrel::hub
