#pragma once
// What the operating system gives the helper: files, SHA-256, pipes,
// processes, threads, sockets and error texts. One implementation per OS
// stands behind this header (posix.cpp, win32.cpp); nothing above it includes
// an OS header.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace nimbrel::platform {

// errno on POSIX; GetLastError() or WSAGetLastError() on Windows.
using ErrorCode = int;

// The system's message for `code`, trailing white space removed.
std::string system_message(ErrorCode code);

// "<system message> (os error N)": how every OS failure reads in a reply,
// a log line or a fatal message.
inline std::string with_os_error_suffix(std::string message, ErrorCode code) {
    return message + " (os error " + std::to_string(code) + ")";
}
std::string os_error_text(ErrorCode code);

// An owned file, pipe or process handle (a descriptor on POSIX, a HANDLE on
// Windows). Discarding the owner closes it; nothing else happens.
class UniqueHandle {
public:
    using Native = std::intptr_t;
    static constexpr Native invalid = -1;

    UniqueHandle() = default;
    explicit UniqueHandle(Native native) : native_(native) {}
    UniqueHandle(UniqueHandle&& other) noexcept : native_(other.release()) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    ~UniqueHandle() { reset(); }

    bool valid() const { return native_ != invalid; }
    Native get() const { return native_; }
    Native release() {
        Native n = native_;
        native_ = invalid;
        return n;
    }
    void reset(Native native = invalid);

private:
    Native native_ = invalid;
};

// ---- Files ---------------------------------------------------------------

// Opens `utf8_path` for reading so that, while the handle lives, nobody can
// write, rename or delete the file (Windows: share read only; POSIX: the
// descriptor itself is what a launch executes). nullopt on any failure,
// including a path holding a NUL.
std::optional<UniqueHandle> open_for_verification(std::string_view utf8_path);

enum class ReadStatus { data, end, failed };
struct ReadResult {
    ReadStatus status = ReadStatus::failed;
    std::size_t size = 0;  // bytes read, with ReadStatus::data
    ErrorCode error = 0;   // with ReadStatus::failed
};

// A synchronous read at the file's current position.
ReadResult read_file(const UniqueHandle& file, std::span<std::byte> buffer);

// ---- SHA-256 -------------------------------------------------------------

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::span<const std::byte> bytes);
    std::array<std::uint8_t, 32> finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// ---- Pipes ---------------------------------------------------------------

// A blocking read of the core's standard-error pipe: some bytes, or end of
// stream (which a broken pipe also is), or a failure.
ReadResult read_pipe(const UniqueHandle& pipe, std::span<std::byte> buffer);

// ---- Processes -----------------------------------------------------------

struct LaunchRequest {
    std::string_view path;          // the program, exactly as requested
    std::string_view arg;           // its one argument (holds no NUL)
    std::string_view command_line;  // the encoded Windows command line
};

// A launched core process. `process` is the handle that terminates and waits
// for it (a pidfd on POSIX), `thread` its primary thread (Windows only).
struct LaunchedProcess {
    UniqueHandle process;
    UniqueHandle thread;
    UniqueHandle stderr_read;  // read end of the new standard-error pipe
    std::int64_t pid = 0;
};

// Launches the verified file with one argument: standard input and output
// inherited, standard error a new pipe, nothing else inherited. On failure
// the launch error text (system message and " (os error N)").
std::variant<LaunchedProcess, std::string> launch_core(const UniqueHandle& verified_file,
                                                       const LaunchRequest& request);

// Ends the process with exit code 1 (SIGKILL on POSIX) and waits for it.
// Every failure is ignored: the process may have ended already.
void terminate_and_wait(const UniqueHandle& process);

// ---- Threads and the process ---------------------------------------------

// Runs `fn` on a new detached thread. 0, or the OS error.
ErrorCode start_detached_thread(std::function<void()> fn);

unsigned logical_processor_count();

// Writes `message` and a line feed to standard error and ends the process at
// once, from whichever thread calls it.
[[noreturn]] void fatal(std::string_view message);

// Flushes standard output and ends the process with exit code 0 at once.
[[noreturn]] void exit_now();

// ---- Sockets -------------------------------------------------------------

using NativeSocket = std::intptr_t;

// The control listener on 127.0.0.1:`port`: IPv4 TCP, no address-reuse
// option, not inheritable, non-blocking, listening with `backlog`, its bound
// address read back. The socket, or the error of the step that failed.
std::variant<NativeSocket, ErrorCode> create_loopback_listener(std::uint16_t port, int backlog);
void close_socket(NativeSocket socket);

}  // namespace nimbrel::platform
