// The platform seam on POSIX (Linux).

#include "platform/platform.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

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
    // No SO_REUSEADDR: a second helper must fail to bind, not share the port.
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return ErrorCode{errno};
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
