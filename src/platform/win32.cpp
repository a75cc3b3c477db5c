// The platform seam on Windows.

#include "platform/platform.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <winternl.h>
#include <bcrypt.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <mutex>
#include <random>
#include <vector>

// Exported by ntdll, declared by no SDK header.
extern "C" NTSTATUS NTAPI NtReadFile(HANDLE file, HANDLE event, PIO_APC_ROUTINE apc_routine,
                                     PVOID apc_context, PIO_STATUS_BLOCK io_status, PVOID buffer,
                                     ULONG length, PLARGE_INTEGER byte_offset, PULONG key);

namespace nimbrel::platform {

namespace {

// Returns an empty string for a zero or negative length. The first call only measures how many
// UTF-8 bytes the text needs; the second fills a string of exactly that size. The caller passes an
// explicit length, so the text needs no terminating NUL.
std::string utf16_to_utf8(const wchar_t* text, int length) {
    if (length <= 0) return {};
    int size = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), size, nullptr, nullptr);
    return out;
}

// `utf8` as UTF-16, without a terminating NUL. nullopt when it holds a NUL
// (which no path or argument can carry across the boundary) or is not UTF-8.
std::optional<std::wstring> utf8_to_utf16(std::string_view utf8) {
    // A NUL is checked first because the conversion below would carry it straight into the UTF-16
    // result.
    if (utf8.find('\0') != std::string_view::npos) return std::nullopt;
    if (utf8.empty()) return std::wstring();
    // The conversion API takes an int length, so a longer view is refused rather than cut short.
    if (utf8.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
    const int length = static_cast<int>(utf8.size());
    // MB_ERR_INVALID_CHARS makes malformed UTF-8 fail with 0 instead of becoming replacement
    // characters. That 0 is why size <= 0 means "not UTF-8" here.
    int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), length, nullptr, 0);
    if (size <= 0) return std::nullopt;
    std::wstring out(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), length, out.data(), size);
    return out;
}

// always is used for files opened for verification. when_long is used for the program path given
// to CreateProcessW, which takes a short absolute path as it is.
enum class ExtendedPrefix { always, when_long };

// A path as file and process functions take it. A path that is already
// absolute (a drive letter, a colon and a separator, or two leading
// separators) and shorter than 248 units with its NUL is kept as it is. Any
// other is made absolute with GetFullPathNameW and gets the extended-length
// prefix (\\?\, or \\?\UNC\ for a network path): always, or only when the
// absolute form reaches 248 units. nullopt when GetFullPathNameW fails.
std::optional<std::wstring> windows_path(std::wstring path, ExtendedPrefix prefix) {
    // 248 counts the terminating NUL, so paths are compared by size + 1.
    constexpr std::size_t legacy_max_path = 248;
    auto separator = [](wchar_t c) { return c == L'\\' || c == L'/'; };
    auto letter = [](wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); };
    // Examples: L"C:\\x\\core.exe" (13 units, drive form) and L"\\\\host\\share\\core.exe" (two
    // leading separators) return unchanged. A relative L"core.exe" or a drive-relative
    // L"C:core.exe" goes on to GetFullPathNameW.
    if (path.size() + 1 < legacy_max_path) {
        if (path.size() >= 3 && letter(path[0]) && path[1] == L':' && separator(path[2])) return path;
        if (path.size() >= 2 && separator(path[0]) && separator(path[1])) return path;
    }

    // Starts with a MAX_PATH buffer; the loop below grows it when the absolute form is longer.
    std::wstring absolute(MAX_PATH, L'\0');
    for (;;) {
        // When the buffer is too small, n is the size needed, and the next pass retries with
        // exactly that size. When it fits, n is the length without the NUL, and the resize trims
        // the unused tail. A zero return means failure, and GetLastError keeps its code for the
        // caller.
        DWORD n = GetFullPathNameW(path.c_str(), static_cast<DWORD>(absolute.size()), absolute.data(),
                                   nullptr);
        if (n == 0) return std::nullopt;
        const bool fitted = n < absolute.size();  // else n is the size needed, NUL included
        absolute.resize(n);
        if (fitted) break;
    }
    // Example: L"core.exe" with current directory C:\dir becomes L"C:\\dir\\core.exe" (15 units).
    // With when_long it is returned here unprefixed; with always it continues and becomes
    // L"\\\\?\\C:\\dir\\core.exe".
    if (prefix == ExtendedPrefix::when_long && absolute.size() + 1 < legacy_max_path) return absolute;

    // GetFullPathNameW has normalised the separators to backslashes.
    auto starts_with = [&](std::wstring_view head) { return std::wstring_view(absolute).starts_with(head); };
    // Paths already in an extended or NT form are left as they are, so no prefix is ever doubled.
    if (starts_with(LR"(\\?\)") || starts_with(LR"(\??\)")) return absolute;
    if (starts_with(LR"(\\.\)")) return LR"(\\?\)" + absolute.substr(4);
    // A network path \\server\share\a drops its two leading backslashes and becomes
    // \\?\UNC\server\share\a.
    if (starts_with(LR"(\\)")) return LR"(\\?\UNC\)" + absolute.substr(2);
    if (absolute.size() >= 3 && absolute[1] == L':' && absolute[2] == L'\\') return LR"(\\?\)" + absolute;
    // Any other shape is returned without a prefix.
    return absolute;
}

// Accepts well-formed UTF-16 only. A high surrogate (D800–DBFF) must be followed by a low one
// (DC00–DFFF), and the pair is skipped as one character. A low surrogate found on its own, or a
// high one at the end, fails. Example: D83D DE00 passes, DE00 alone fails.
bool valid_utf16(const wchar_t* text, int length) {
    for (int i = 0; i < length; ++i) {
        auto u = static_cast<std::uint16_t>(text[i]);
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 1 >= length) return false;
            auto v = static_cast<std::uint16_t>(text[i + 1]);
            if (v < 0xDC00 || v > 0xDFFF) return false;
            ++i;
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            return false;
        }
    }
    return true;
}

// Set by create_loopback_listener's one-time Winsock start; read by exit_now to decide whether
// WSACleanup is due.
bool winsock_started = false;

}  // namespace

// ---- Errors and handles ----------------------------------------------------

std::string system_message(ErrorCode code) {
    // FORMAT_MESSAGE_IGNORE_INSERTS keeps message texts containing %1-style placeholders from
    // reading arguments that are never passed.
    DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
    HMODULE module = nullptr;
    DWORD id = static_cast<DWORD>(code);
    // Codes with this bit set are NTSTATUS values: their texts are NTDLL's.
    if (id & 0x10000000) {
        // The marker bit is cleared before lookup, so NTDLL's table sees the plain status value.
        // If NTDLL's handle cannot be had, the lookup falls back to the system table with the
        // cleared id.
        id &= ~DWORD{0x10000000};
        module = GetModuleHandleW(L"NTDLL.DLL");
        if (module) flags |= FORMAT_MESSAGE_FROM_HMODULE;
    }
    wchar_t buffer[2048];
    DWORD length = FormatMessageW(flags, module, id, 0, buffer, 2048, nullptr);
    // When no message exists, the text is built from the numbers alone, so callers always get
    // something to print.
    if (length == 0) {
        DWORD own = GetLastError();
        return "OS Error " + std::to_string(code) + " (FormatMessageW() returned error " +
               std::to_string(own) + ")";
    }
    int n = static_cast<int>(length);
    // Trailing spaces, tabs, CR and LF are trimmed before validation. System messages usually end
    // in CRLF, which would otherwise break the one-line replies and log lines.
    while (n > 0 && (buffer[n - 1] == L' ' || buffer[n - 1] == L'\t' || buffer[n - 1] == L'\r' ||
                     buffer[n - 1] == L'\n'))
        --n;
    // Invalid UTF-16 gets a fixed text instead of a lossy conversion.
    if (!valid_utf16(buffer, n))
        return "OS Error " + std::to_string(code) + " (FormatMessageW() returned invalid UTF-16)";
    return utf16_to_utf8(buffer, n);
}

std::string os_error_text(ErrorCode code) { return with_os_error_suffix(system_message(code), code); }

void UniqueHandle::reset(Native native) {
    // A zero value is the null HANDLE, which some APIs return for "no handle". It is skipped along
    // with invalid, so neither is ever passed to CloseHandle.
    if (native_ != invalid && native_ != 0) CloseHandle(reinterpret_cast<HANDLE>(native_));
    native_ = native;
}

// ---- Files, SHA-256 and pipes ----------------------------------------------

namespace {

// NtReadFile reports end of file through this status rather than through a zero-byte success.
// read_file maps both to ReadStatus::end.
constexpr NTSTATUS status_end_of_file = static_cast<NTSTATUS>(0xC0000011);

BCRYPT_ALG_HANDLE sha256_provider() {
    // The provider is opened once, thread-safely, through the function-local static, and kept for
    // the process's life. A failed open is remembered as null and never retried, so every later
    // Sha256 construction ends the process through fatal.
    static const BCRYPT_ALG_HANDLE provider = [] {
        BCRYPT_ALG_HANDLE handle = nullptr;
        if (BCryptOpenAlgorithmProvider(&handle, BCRYPT_SHA256_ALGORITHM, nullptr, 0) < 0)
            return BCRYPT_ALG_HANDLE{nullptr};
        return handle;
    }();
    return provider;
}

// What the completion routine of one ReadFileEx reports.
struct PipeRead {
    bool done = false;
    DWORD error = 0;
    DWORD bytes = 0;
};

// Runs as an APC on the thread that called ReadFileEx, only while that thread waits alertably in
// read_pipe's SleepEx loop. Setting done last lets the loop stop once error and bytes are stored.
VOID CALLBACK pipe_read_done(DWORD error, DWORD bytes, LPOVERLAPPED overlapped) {
    auto* read = static_cast<PipeRead*>(overlapped->hEvent);  // ReadFileEx leaves hEvent to us
    read->error = error;
    read->bytes = bytes;
    read->done = true;
}

}  // namespace

std::optional<UniqueHandle> open_for_verification(std::string_view utf8_path) {
    std::optional<std::wstring> path = utf8_to_utf16(utf8_path);
    // The path always gets the extended prefix, so the open is not bound by the legacy length
    // limit. Any conversion or CreateFileW error is dropped, and the caller only sees nullopt.
    if (path) path = windows_path(std::move(*path), ExtendedPrefix::always);
    if (!path) return std::nullopt;
    HANDLE file = CreateFileW(path->c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                              nullptr);
    if (file == INVALID_HANDLE_VALUE) return std::nullopt;
    return UniqueHandle(reinterpret_cast<UniqueHandle::Native>(file));
}

ReadResult read_file(const UniqueHandle& file, std::span<std::byte> buffer) {
    HANDLE handle = reinterpret_cast<HANDLE>(file.get());
    IO_STATUS_BLOCK io{};
    io.Status = STATUS_PENDING;
    // A larger buffer is cut to ULONG_MAX bytes, so one call may read less than asked. The caller
    // reads again until end.
    const ULONG length = static_cast<ULONG>(std::min<std::size_t>(buffer.size(), ULONG_MAX));
    // With no byte offset, NtReadFile reads at the handle's current position, which each read
    // advances. Sequential calls therefore walk the file once.
    NTSTATUS status =
        NtReadFile(handle, nullptr, nullptr, nullptr, &io, buffer.data(), length, nullptr, nullptr);
    if (status == STATUS_PENDING) {
        // Not expected for a handle opened without FILE_FLAG_OVERLAPPED.
        WaitForSingleObject(handle, INFINITE);
        status = io.Status;
    }
    if (status == status_end_of_file) return {ReadStatus::end, 0, 0};
    if (status < 0) return {ReadStatus::failed, 0, static_cast<ErrorCode>(RtlNtStatusToDosError(status))};
    // A successful read of zero bytes also counts as end, matching the end-of-file status above.
    if (io.Information == 0) return {ReadStatus::end, 0, 0};
    return {ReadStatus::data, static_cast<std::size_t>(io.Information), 0};
}

ReadResult read_pipe(const UniqueHandle& pipe, std::span<std::byte> buffer) {
    PipeRead read;
    OVERLAPPED overlapped{};
    // hEvent carries the PipeRead pointer to the completion routine. Both PipeRead and the
    // OVERLAPPED live on this stack frame, which the loop below keeps alive until the routine has
    // run.
    overlapped.hEvent = &read;
    const DWORD length = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), MAXDWORD));
    DWORD error = 0;
    if (!ReadFileEx(reinterpret_cast<HANDLE>(pipe.get()), buffer.data(), length, &overlapped,
                    pipe_read_done)) {
        error = GetLastError();
    } else {
        while (!read.done) SleepEx(INFINITE, TRUE);
        error = read.error;
    }
    // A broken pipe means every writer has closed, usually because the core has exited, so it
    // reads as end of stream rather than as a failure.
    if (error == ERROR_BROKEN_PIPE || error == ERROR_NO_DATA) return {ReadStatus::end, 0, 0};
    if (error != ERROR_SUCCESS) return {ReadStatus::failed, 0, static_cast<ErrorCode>(error)};
    if (read.bytes == 0) return {ReadStatus::end, 0, 0};
    return {ReadStatus::data, read.bytes, 0};
}

struct Sha256::State {
    BCRYPT_HASH_HANDLE hash = nullptr;
    ~State() {
        if (hash) BCryptDestroyHash(hash);
    }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
    BCRYPT_ALG_HANDLE provider = sha256_provider();
    if (!provider || BCryptCreateHash(provider, &state_->hash, nullptr, 0, nullptr, 0, 0) < 0)
        fatal("SHA-256 is not available");
}

Sha256::~Sha256() = default;

void Sha256::update(std::span<const std::byte> bytes) {
    // BCryptHashData takes a ULONG length, so a span longer than ULONG_MAX is hashed in
    // ULONG_MAX-sized pieces. The last, shorter piece is whatever remains.
    while (!bytes.empty()) {
        const ULONG length = static_cast<ULONG>(std::min<std::size_t>(bytes.size(), ULONG_MAX));
        BCryptHashData(state_->hash, reinterpret_cast<PUCHAR>(const_cast<std::byte*>(bytes.data())),
                       length, 0);
        bytes = bytes.subspan(length);
    }
}

std::array<std::uint8_t, 32> Sha256::finish() {
    std::array<std::uint8_t, 32> digest{};
    // 32 bytes is the full SHA-256 digest, so the whole array is filled.
    BCryptFinishHash(state_->hash, digest.data(), static_cast<ULONG>(digest.size()), 0);
    return digest;
}

// ---- Processes -------------------------------------------------------------

namespace {

// Held from the first standard handle made for a core until the helper has
// closed its copies, so no other child can inherit handles meant for it.
std::mutex process_creation_lock;

HANDLE native(const UniqueHandle& handle) {
    // An invalid handle becomes nullptr, so STARTUPINFO gets a null standard handle when the
    // helper has none.
    return handle.valid() ? reinterpret_cast<HANDLE>(handle.get()) : nullptr;
}

UniqueHandle owned(HANDLE handle) { return UniqueHandle(reinterpret_cast<UniqueHandle::Native>(handle)); }

// An inheritable duplicate of one of the helper's standard handles, or no
// handle when the helper has none usable. The error of DuplicateHandle.
std::variant<UniqueHandle, DWORD> inheritable_standard_handle(DWORD which) {
    // A null or invalid standard handle means the helper has none. The core then gets none either,
    // which is not an error.
    HANDLE own = GetStdHandle(which);
    if (own == nullptr || own == INVALID_HANDLE_VALUE) return UniqueHandle{};
    HANDLE duplicate = nullptr;
    // The duplicate is made inheritable, while the helper's own standard handle keeps its inherit
    // flag unchanged.
    if (!DuplicateHandle(GetCurrentProcess(), own, GetCurrentProcess(), &duplicate, 0, TRUE,
                         DUPLICATE_SAME_ACCESS))
        return GetLastError();
    return owned(duplicate);
}

std::wstring stderr_pipe_name() {
    static std::atomic<unsigned long long> counter{0};
    static std::random_device random;
    // The process id and the counter keep it unique in this helper's life;
    // the random part keeps it from a name that another program guessed.
    return LR"(\\.\pipe\nimbrel-helper-)" + std::to_wstring(GetCurrentProcessId()) + L"-" +
           std::to_wstring(counter.fetch_add(1)) + L"-" + std::to_wstring(random()) +
           std::to_wstring(random());
}

struct StderrPipe {
    UniqueHandle read;   // the helper's: overlapped, not inheritable
    UniqueHandle write;  // the core's: inheritable
};

// FILE_FLAG_FIRST_PIPE_INSTANCE makes creation fail when the name already exists, so the helper
// never attaches to a pipe that someone else made. It then retries with a fresh name, up to 16
// attempts in all. One instance is allowed, and remote clients are refused.
std::variant<StderrPipe, DWORD> make_stderr_pipe() {
    constexpr int attempts = 16;
    for (int attempt = 1;; ++attempt) {
        const std::wstring name = stderr_pipe_name();
        HANDLE read = CreateNamedPipeW(
            name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_FIRST_PIPE_INSTANCE | FILE_FLAG_OVERLAPPED,
            PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 65536, 65536, 0,
            nullptr);
        if (read == INVALID_HANDLE_VALUE) {
            const DWORD error = GetLastError();
            // The name is taken: someone else made a pipe of that name first.
            if ((error == ERROR_ACCESS_DENIED || error == ERROR_PIPE_BUSY) && attempt < attempts) continue;
            return error;
        }
        StderrPipe pipe{owned(read), {}};
        SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
        // The core's end is opened as a client of the new pipe through an inheritable security
        // descriptor; the helper's read end stays non-inheritable. If this open fails, returning
        // destroys pipe and closes the read end.
        HANDLE write = CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inheritable, OPEN_EXISTING, 0, nullptr);
        if (write == INVALID_HANDLE_VALUE) return GetLastError();
        pipe.write = owned(write);
        return pipe;
    }
}

// The list that limits what the core inherits to its standard handles:
// sockets the server accepts are inheritable, and must not reach the core.
class InheritList {
public:
    explicit InheritList(std::vector<HANDLE> handles) : handles_(std::move(handles)) {}
    InheritList(const InheritList&) = delete;
    InheritList& operator=(const InheritList&) = delete;
    ~InheritList() {
        if (initialized_) DeleteProcThreadAttributeList(list());
    }

    // 0, or the error of the failing call.
    DWORD build() {
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        storage_.resize(size);
        if (!InitializeProcThreadAttributeList(list(), 1, 0, &size)) return GetLastError();
        // Set as soon as initialisation succeeds, so the destructor deletes the list even when the
        // update below fails.
        initialized_ = true;
        if (!UpdateProcThreadAttribute(list(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                       handles_.size() * sizeof(HANDLE), nullptr, nullptr))
            return GetLastError();
        return 0;
    }

    LPPROC_THREAD_ATTRIBUTE_LIST list() {
        return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    }

private:
    std::vector<HANDLE> handles_;  // must outlive the list, which points into it
    std::vector<unsigned char> storage_;
    bool initialized_ = false;
};

}  // namespace

std::variant<LaunchedProcess, std::string> launch_core(const UniqueHandle&, const LaunchRequest& request) {
    // Each step maps its failure to an OS error text: a path that is not UTF-8 or holds a NUL
    // reads as an invalid name, and a failing GetFullPathNameW keeps its own code.
    std::optional<std::wstring> wide_path = utf8_to_utf16(request.path);
    if (!wide_path) return os_error_text(ERROR_INVALID_NAME);
    std::optional<std::wstring> application = windows_path(std::move(*wide_path), ExtendedPrefix::when_long);
    if (!application) return os_error_text(static_cast<ErrorCode>(GetLastError()));
    std::optional<std::wstring> command_text = utf8_to_utf16(request.command_line);
    if (!command_text) return os_error_text(ERROR_INVALID_PARAMETER);
    // The command line is copied into a mutable, NUL-terminated buffer for CreateProcessW.
    std::vector<wchar_t> command_line(command_text->begin(), command_text->end());
    command_line.push_back(L'\0');  // CreateProcessW may write into the buffer

    PROCESS_INFORMATION info{};
    UniqueHandle stderr_read;
    {
        // Every early return below leaves this block, releases the lock and closes whatever
        // handles were already made for the core.
        std::lock_guard creation(process_creation_lock);
        auto input = inheritable_standard_handle(STD_INPUT_HANDLE);
        if (auto* error = std::get_if<DWORD>(&input)) return os_error_text(static_cast<ErrorCode>(*error));
        auto output = inheritable_standard_handle(STD_OUTPUT_HANDLE);
        if (auto* error = std::get_if<DWORD>(&output)) return os_error_text(static_cast<ErrorCode>(*error));
        auto pipe = make_stderr_pipe();
        if (auto* error = std::get_if<DWORD>(&pipe)) return os_error_text(static_cast<ErrorCode>(*error));
        const UniqueHandle& core_input = std::get<UniqueHandle>(input);
        const UniqueHandle& core_output = std::get<UniqueHandle>(output);
        StderrPipe& core_error = std::get<StderrPipe>(pipe);

        std::vector<HANDLE> inherited;
        const UniqueHandle* given[] = {&core_input, &core_output, &core_error.write};
        // The stderr pipe's write end is always valid here, so the handle list is never empty.
        for (const UniqueHandle* handle : given)
            if (handle->valid()) inherited.push_back(native(*handle));
        InheritList inherit_list(std::move(inherited));
        if (DWORD error = inherit_list.build()) return os_error_text(static_cast<ErrorCode>(error));

        STARTUPINFOEXW startup{};
        startup.StartupInfo.cb = sizeof startup;
        startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
        startup.StartupInfo.hStdInput = native(core_input);
        startup.StartupInfo.hStdOutput = native(core_output);
        startup.StartupInfo.hStdError = native(core_error.write);
        startup.lpAttributeList = inherit_list.list();
        // Inheritance is switched on (TRUE), but the attribute list narrows it to the listed
        // handles. The null environment and directory mean the core gets the helper's own
        // environment and current directory.
        if (!CreateProcessW(application->c_str(), command_line.data(), nullptr, nullptr, TRUE,
                            CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                            &startup.StartupInfo, &info))
            // The copies and the read end close as this returns, after the
            // error code has been read.
            return os_error_text(static_cast<ErrorCode>(GetLastError()));
        stderr_read = std::move(core_error.read);
        // Leaving this block closes the helper's copies of the core's
        // standard handles, still under the lock.
    }

    LaunchedProcess launched;
    // The process and thread handles from CreateProcessW are owned from here on, so discarding
    // LaunchedProcess closes them.
    launched.process = owned(info.hProcess);
    launched.thread = owned(info.hThread);
    launched.stderr_read = std::move(stderr_read);
    launched.pid = info.dwProcessId;
    return launched;
}

void terminate_and_wait(const UniqueHandle& process) {
    // An invalid handle's value is also the pseudo-handle of the helper itself.
    if (!process.valid()) return;
    HANDLE handle = reinterpret_cast<HANDLE>(process.get());
    // Its result is not checked: the process may have ended already, and the wait below returns
    // once it has.
    TerminateProcess(handle, 1);
    if (WaitForSingleObject(handle, INFINITE) == WAIT_OBJECT_0) {
        DWORD exit_code = 0;
        GetExitCodeProcess(handle, &exit_code);
    }
}

// ---- Threads and the process -------------------------------------------------

ErrorCode start_detached_thread(std::function<void()> fn) {
    // The task is moved to the heap, so it outlives this call. The new thread takes ownership
    // through unique_ptr and deletes it after running. If the thread was never created, it is
    // deleted here instead.
    auto* task = new std::function<void()>(std::move(fn));
    HANDLE thread = CreateThread(
        nullptr, 0,
        [](LPVOID p) -> DWORD {
            std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(p));
            (*f)();
            return 0;
        },
        task, 0, nullptr);
    if (!thread) {
        ErrorCode e = static_cast<ErrorCode>(GetLastError());
        delete task;
        return e;
    }
    // Closing the handle only detaches it; the thread keeps running.
    CloseHandle(thread);
    return 0;
}

unsigned logical_processor_count() {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    // Falls back to 1, so callers never divide by or size a pool with zero.
    return info.dwNumberOfProcessors > 0 ? info.dwNumberOfProcessors : 1u;
}

void fatal(std::string_view message) {
    std::string line(message);
    line += '\n';
    std::fflush(stdout);
    DWORD written = 0;
    // Like the POSIX version, the whole line goes out in one write. Standard output is flushed
    // first, so output already buffered is not lost.
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), line.data(), static_cast<DWORD>(line.size()), &written,
              nullptr);
    ExitProcess(1);
}

void exit_now() {
    std::fflush(stdout);
    // WSACleanup runs only when WSAStartup succeeded, keeping the two paired.
    if (winsock_started) WSACleanup();
    ExitProcess(0);
}

// ---- Sockets ---------------------------------------------------------------

std::variant<NativeSocket, ErrorCode> create_loopback_listener(std::uint16_t port, int backlog) {
    static std::once_flag once;
    static int startup_error = 0;
    // WSAStartup runs once per process. Its result is kept, so a failed start makes every later
    // call return the same code without trying again.
    std::call_once(once, [] {
        WSADATA data;
        startup_error = WSAStartup(MAKEWORD(2, 2), &data);
        winsock_started = startup_error == 0;
    });
    if (startup_error != 0) return ErrorCode{startup_error};

    SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, 0, nullptr, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
        int e = WSAGetLastError();
        if (e != WSAEPROTOTYPE && e != WSAEINVAL) return ErrorCode{e};
        // Systems that do not know the no-inherit flag.
        s = WSASocketW(AF_INET, SOCK_STREAM, 0, nullptr, 0, WSA_FLAG_OVERLAPPED);
        if (s == INVALID_SOCKET) return ErrorCode{WSAGetLastError()};
        // Without the flag, inheritance is removed afterwards. A failure there closes the socket,
        // so no inheritable listener is ever returned.
        if (!SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0)) {
            ErrorCode le = static_cast<ErrorCode>(GetLastError());
            closesocket(s);
            return le;
        }
    }
    auto fail = [s]() -> std::variant<NativeSocket, ErrorCode> {
        ErrorCode e = WSAGetLastError();
        closesocket(s);
        return e;
    };
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return fail();
    if (listen(s, backlog) != 0) return fail();
    u_long non_blocking = 1;
    // FIONBIO makes the socket non-blocking, matching the POSIX listener.
    if (ioctlsocket(s, FIONBIO, &non_blocking) != 0) return fail();
    sockaddr_in bound{};
    int length = sizeof bound;
    // The bound address itself is not used. A failing getsockname still fails the whole call and
    // closes the socket.
    if (getsockname(s, reinterpret_cast<sockaddr*>(&bound), &length) != 0) return fail();
    return static_cast<NativeSocket>(s);
}

void close_socket(NativeSocket socket) { closesocket(static_cast<SOCKET>(socket)); }

}  // namespace nimbrel::platform
