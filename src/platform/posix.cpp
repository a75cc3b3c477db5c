// The platform seam on POSIX (Linux).

#include "platform/platform.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace nimbrel::platform {

// ---- Errors and handles ----------------------------------------------------

std::string system_message(ErrorCode code) {
    char buffer[256];
    // The GNU strerror_r returns the message, possibly not in `buffer`.
    const char* text = strerror_r(code, buffer, sizeof buffer);
    std::string message = text ? text : "";
    while (!message.empty() && std::strchr(" \t\r\n", message.back())) message.pop_back();
    return message;
}

std::string os_error_text(ErrorCode code) { return with_os_error_suffix(system_message(code), code); }

void UniqueHandle::reset(Native native) {
    if (native_ != invalid) ::close(static_cast<int>(native_));
    native_ = native;
}

// ---- Files, SHA-256 and pipes ----------------------------------------------

namespace {

// read() of up to `buffer.size()` bytes, retried when a signal interrupts it.
ReadResult read_retrying(const UniqueHandle& handle, std::span<std::byte> buffer) {
    for (;;) {
        ssize_t n = ::read(static_cast<int>(handle.get()), buffer.data(), buffer.size());
        if (n > 0) return {ReadStatus::data, static_cast<std::size_t>(n), 0};
        if (n == 0) return {ReadStatus::end, 0, 0};
        if (errno != EINTR) return {ReadStatus::failed, 0, errno};
    }
}

}  // namespace

std::optional<UniqueHandle> open_for_verification(std::string_view utf8_path) {
    if (utf8_path.find('\0') != std::string_view::npos) return std::nullopt;
    const std::string path(utf8_path);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    return UniqueHandle(fd);
}

ReadResult read_file(const UniqueHandle& file, std::span<std::byte> buffer) {
    return read_retrying(file, buffer);
}

ReadResult read_pipe(const UniqueHandle& pipe, std::span<std::byte> buffer) {
    return read_retrying(pipe, buffer);
}

struct Sha256::State {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    ~State() { EVP_MD_CTX_free(context); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
    if (!state_->context || EVP_DigestInit_ex(state_->context, EVP_sha256(), nullptr) != 1)
        fatal("SHA-256 is not available");
}

Sha256::~Sha256() = default;

void Sha256::update(std::span<const std::byte> bytes) {
    EVP_DigestUpdate(state_->context, bytes.data(), bytes.size());
}

std::array<std::uint8_t, 32> Sha256::finish() {
    std::array<std::uint8_t, 32> digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(state_->context, digest.data(), &length);
    return digest;
}

// ---- Processes -------------------------------------------------------------

namespace {

constexpr int pidfd_id_type = 3;  // P_PIDFD, which glibc does not name yet

// A close-on-exec pipe with both ends above the standard descriptors, so that
// the child's dup2 onto descriptor 2 cannot land on one of them.
bool make_pipe(int fds[2]) {
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    for (int i = 0; i < 2; ++i) {
        if (fds[i] > STDERR_FILENO) continue;
        int moved = ::fcntl(fds[i], F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        if (moved < 0) {
            int e = errno;
            ::close(fds[0]);
            ::close(fds[1]);
            errno = e;
            return false;
        }
        ::close(fds[i]);
        fds[i] = moved;
    }
    return true;
}

// What the child needs, prepared before the fork: after it only
// async-signal-safe calls are allowed.
struct ChildPlan {
    int program;       // the verified file
    char* const* argv;
    int stderr_write;
    int status_write;  // close-on-exec: end of stream tells the parent exec worked
    int highest_fd;    // for kernels without CLOSE_RANGE_CLOEXEC
};

[[noreturn]] void run_child(const ChildPlan& plan) {
    int error = 0;
    if (::dup2(plan.stderr_write, STDERR_FILENO) < 0) error = errno;
    if (error == 0) {
        struct sigaction default_action {};
        default_action.sa_handler = SIG_DFL;
        sigemptyset(&default_action.sa_mask);
        for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &default_action, nullptr);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // Close-on-exec rather than closed: the verified file must stay open
        // until fexecve has used it.
        if (::close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
            for (int fd = STDERR_FILENO + 1; fd <= plan.highest_fd; ++fd) {
                int flags = ::fcntl(fd, F_GETFD);
                if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
            }
        }
        ::fexecve(plan.program, plan.argv, environ);
        error = errno;
    }
    [[maybe_unused]] auto written = ::write(plan.status_write, &error, sizeof error);
    ::_exit(127);
}

void reap(pid_t pid) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

std::variant<LaunchedProcess, std::string> launch_core(const UniqueHandle& verified_file,
                                                       const LaunchRequest& request) {
    std::string path(request.path), arg(request.arg);
    char* argv[] = {path.data(), arg.data(), nullptr};

    // The child's dup2 onto descriptor 2 must not replace the file it runs,
    // which is where a helper without standard error has opened it.
    int program = static_cast<int>(verified_file.get());
    UniqueHandle program_copy;
    if (program <= STDERR_FILENO) {
        program_copy = UniqueHandle(::fcntl(program, F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
        if (!program_copy.valid()) return os_error_text(errno);
        program = static_cast<int>(program_copy.get());
    }

    int stderr_pipe[2], status_pipe[2];
    if (!make_pipe(stderr_pipe)) return os_error_text(errno);
    UniqueHandle stderr_read(stderr_pipe[0]), stderr_write(stderr_pipe[1]);
    if (!make_pipe(status_pipe)) return os_error_text(errno);
    UniqueHandle status_read(status_pipe[0]), status_write(status_pipe[1]);

    rlimit files{};
    int highest_fd = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
                         ? static_cast<int>(std::min<rlim_t>(files.rlim_cur, 1 << 20)) - 1
                         : (1 << 16) - 1;
    const ChildPlan plan{program, argv, stderr_pipe[1], status_pipe[1], highest_fd};

    // With every signal blocked, no handler of the service can run in the
    // child before it has restored the default dispositions.
    sigset_t all, previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    pid_t pid = ::fork();
    if (pid == 0) run_child(plan);
    int fork_error = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (pid < 0) return os_error_text(fork_error);

    stderr_write.reset();
    status_write.reset();
    int child_error = 0;
    ssize_t n;
    while ((n = ::read(static_cast<int>(status_read.get()), &child_error, sizeof child_error)) < 0 &&
           errno == EINTR) {
    }
    if (n > 0) {
        reap(pid);
        return os_error_text(child_error);
    }

    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) {
        int e = errno;
        ::kill(pid, SIGKILL);
        reap(pid);
        return os_error_text(e);
    }
    LaunchedProcess launched;
    launched.process = UniqueHandle(pidfd);
    launched.stderr_read = std::move(stderr_read);
    launched.pid = pid;
    return launched;
}

void terminate_and_wait(const UniqueHandle& process) {
    if (!process.valid()) return;
    const int pidfd = static_cast<int>(process.get());
    ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
    siginfo_t info{};
    while (::waitid(static_cast<idtype_t>(pidfd_id_type), static_cast<id_t>(pidfd), &info, WEXITED) != 0 &&
           errno == EINTR) {
    }
}

// ---- Threads and the process -------------------------------------------------

ErrorCode start_detached_thread(std::function<void()> fn) {
    auto* task = new std::function<void()>(std::move(fn));
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    int rc = pthread_create(
        &thread, &attr,
        [](void* p) -> void* {
            std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(p));
            (*f)();
            return nullptr;
        },
        task);
    pthread_attr_destroy(&attr);
    if (rc != 0) delete task;
    return rc;
}

unsigned logical_processor_count() {
    long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<unsigned>(n) : 1u;
}

void fatal(std::string_view message) {
    std::string line(message);
    line += '\n';
    std::fflush(stdout);
    // One write, so the line is not interleaved with another thread's output.
    [[maybe_unused]] auto written = ::write(STDERR_FILENO, line.data(), line.size());
    std::_Exit(1);
}

void exit_now() {
    std::fflush(stdout);
    std::_Exit(0);
}

// ---- Sockets ---------------------------------------------------------------

std::variant<NativeSocket, ErrorCode> create_loopback_listener(std::uint16_t port, int backlog) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return ErrorCode{errno};
    // On Linux this option only lets the port be bound again while closed
    // connections of an earlier helper sit in TIME_WAIT (which Windows allows
    // without it); a port that another socket listens on still fails to bind,
    // so a second helper cannot share it. Windows' option would allow that
    // sharing, which is why win32.cpp sets none.
    int one = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    auto fail = [s]() -> std::variant<NativeSocket, ErrorCode> {
        ErrorCode e = errno;
        ::close(s);
        return e;
    };
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return fail();
    if (::listen(s, backlog) != 0) return fail();
    int flags = ::fcntl(s, F_GETFL);
    if (flags < 0 || ::fcntl(s, F_SETFL, flags | O_NONBLOCK) != 0) return fail();
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    if (::getsockname(s, reinterpret_cast<sockaddr*>(&bound), &length) != 0) return fail();
    return NativeSocket{s};
}

void close_socket(NativeSocket socket) { ::close(static_cast<int>(socket)); }

}  // namespace nimbrel::platform
