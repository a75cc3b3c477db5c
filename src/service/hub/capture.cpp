#include "service/hub/capture.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/hub/utf8.hpp"

namespace nimbrel::hub {

namespace {

// The line buffer's bytes as a log line: without its line feed and one
// carriage return directly before that, with invalid UTF-8 replaced.
std::string finish_line(std::string line) {
    if (!line.empty() && line.back() == '\n') {
        line.pop_back();
        if (!line.empty() && line.back() == '\r') line.pop_back();
    }
    return to_valid_utf8(std::move(line));
}

}  // namespace

void run_capture(const ByteStream& stream, LogRing& ring) {
    std::vector<std::byte> buffer(capture_read_size);
    std::string line;
    for (;;) {
        const platform::ReadResult read = stream(buffer);
        if (read.status == platform::ReadStatus::failed) return;
        if (read.status == platform::ReadStatus::end || read.size == 0) {
            if (!line.empty()) ring.append(finish_line(std::move(line)));
            return;
        }
        std::string_view bytes(reinterpret_cast<const char*>(buffer.data()), read.size);
        for (auto feed = bytes.find('\n'); feed != std::string_view::npos; feed = bytes.find('\n')) {
            line.append(bytes.substr(0, feed + 1));
            bytes.remove_prefix(feed + 1);
            ring.append(finish_line(std::move(line)));
            line.clear();  // moved from: make it certainly empty
        }
        line.append(bytes);
    }
}

void start_capture(platform::UniqueHandle stderr_read) {
    // std::function needs a copyable callable; the handle is shared with
    // nobody else and closes when the thread's task is destroyed.
    auto pipe = std::make_shared<platform::UniqueHandle>(std::move(stderr_read));
    const platform::ErrorCode error = platform::start_detached_thread([pipe] {
        run_capture([&](std::span<std::byte> buffer) { return platform::read_pipe(*pipe, buffer); },
                    process_log_ring());
        pipe->reset();
    });
    if (error != 0) platform::fatal("failed to spawn thread: " + platform::os_error_text(error));
}

}  // namespace nimbrel::hub
