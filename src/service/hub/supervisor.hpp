#pragma once
// The core supervisor: the one CoreSlot and the start and stop operations.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/platform.hpp"
#include "service/hub/start_body.hpp"

namespace nimbrel::hub {

// What the helper keeps of a launched core process. It owns the handles:
// discarding it closes the process handle, then the thread handle, then any
// pipe end still held, and never ends the process.
struct CoreProcess {
    platform::UniqueHandle process;
    platform::UniqueHandle thread;
    std::optional<platform::UniqueHandle> stdin_pipe;   // never piped here
    std::optional<platform::UniqueHandle> stdout_pipe;  // never piped here
    // Present only until the launch hands it to the capture reader, before
    // anyone else can see the record.
    std::optional<platform::UniqueHandle> stderr_pipe;
    std::int64_t pid = 0;

    CoreProcess() = default;
    CoreProcess(CoreProcess&&) = default;
    CoreProcess& operator=(CoreProcess&&) = default;
    ~CoreProcess();
};

// The one slot for the supervised core process, created empty on first use.
struct CoreSlot {
    std::mutex lock;
    std::optional<CoreProcess> core;  // guarded by `lock`
};
CoreSlot& core_slot();

// The reply, and the log line, of a start whose argument holds a NUL.
inline constexpr std::string_view nul_in_arg_text = "nul byte found in provided data";

// Verifies, stops the recorded core, launches the new one and starts its
// capture. The empty text on success, else the refusal or launch error text.
std::string start_core(StartParams params);

// Terminates the recorded core process (if any) and waits for it to end.
// Always the empty text.
std::string stop_core();

}  // namespace nimbrel::hub
