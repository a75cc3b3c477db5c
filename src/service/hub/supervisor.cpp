#include "service/hub/supervisor.hpp"

#include <utility>
#include <variant>

#include "service/hub/capture.hpp"
#include "service/hub/command_line.hpp"
#include "service/hub/log_ring.hpp"
#include "service/hub/verify.hpp"

namespace nimbrel::hub {

CoreProcess::~CoreProcess() {
    // Members would close in reverse order; the process handle goes first.
    process.reset();
    thread.reset();
    stdin_pipe.reset();
    stdout_pipe.reset();
    stderr_pipe.reset();
}

CoreSlot& core_slot() {
    static CoreSlot slot;
    return slot;
}

namespace {

// Ends the core process (exit code 1), waits for it and drops the record.
// Failures are ignored: the process may have ended by itself.
void end_core(CoreProcess core) {
    platform::terminate_and_wait(core.process);
}

std::variant<platform::LaunchedProcess, std::string> launch(const platform::UniqueHandle& verified_file,
                                                            const std::string& path,
                                                            const std::string& arg) {
    if (arg.find('\0') != std::string::npos) return std::string(nul_in_arg_text);
    const std::string command_line = encode_command_line(path, arg);
    return platform::launch_core(verified_file, {path, arg, command_line});
}

CoreProcess record_of(platform::LaunchedProcess launched) {
    CoreProcess core;
    core.process = std::move(launched.process);
    core.thread = std::move(launched.thread);
    core.stderr_pipe = std::move(launched.stderr_read);
    core.pid = launched.pid;
    return core;
}

}  // namespace

std::string start_core(StartParams params) {
    auto verified = verify_core_executable(params.path);
    if (auto* refused = std::get_if<Refused>(&verified)) return std::move(refused->text);
    platform::UniqueHandle verified_file = std::get<platform::UniqueHandle>(std::move(verified));

    stop_core();

    CoreSlot& slot = core_slot();
    std::lock_guard guard(slot.lock);
    // A start that passed its own stop step at the same time may have filled
    // the slot since; its core goes, so no core runs unrecorded.
    if (slot.core) end_core(*std::exchange(slot.core, std::nullopt));

    auto launched = launch(verified_file, params.path, params.arg);
    verified_file.reset();
    if (auto* error = std::get_if<std::string>(&launched)) {
        append_log_line(*error);
        return std::move(*error);
    }

    CoreProcess& core = slot.core.emplace(record_of(std::get<platform::LaunchedProcess>(std::move(launched))));
    if (!core.stderr_pipe || !core.stderr_pipe->valid())
        platform::fatal("launched core process has no standard-error pipe");
    platform::UniqueHandle stderr_read = std::move(*core.stderr_pipe);
    core.stderr_pipe.reset();
    start_capture(std::move(stderr_read));
    return {};
}

std::string stop_core() {
    CoreSlot& slot = core_slot();
    std::lock_guard guard(slot.lock);
    std::optional<CoreProcess> core = std::exchange(slot.core, std::nullopt);
    if (core) end_core(std::move(*core));
    return {};
}

}  // namespace nimbrel::hub
