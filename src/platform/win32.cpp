// The platform seam on Windows.

#include "platform/platform.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cstdio>
#include <mutex>

namespace nimbrel::platform {

namespace {

std::string utf16_to_utf8(const wchar_t* text, int length) {
    if (length <= 0) return {};
    int size = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), size, nullptr, nullptr);
    return out;
}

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

bool winsock_started = false;

}  // namespace

// ---- Errors and handles ----------------------------------------------------

std::string system_message(ErrorCode code) {
    DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
    HMODULE module = nullptr;
    DWORD id = static_cast<DWORD>(code);
    // Codes with this bit set are NTSTATUS values: their texts are NTDLL's.
    if (id & 0x10000000) {
        id &= ~DWORD{0x10000000};
        module = GetModuleHandleW(L"NTDLL.DLL");
        if (module) flags |= FORMAT_MESSAGE_FROM_HMODULE;
    }
    wchar_t buffer[2048];
    DWORD length = FormatMessageW(flags, module, id, 0, buffer, 2048, nullptr);
    if (length == 0) {
        DWORD own = GetLastError();
        return "OS Error " + std::to_string(code) + " (FormatMessageW() returned error " +
               std::to_string(own) + ")";
    }
    int n = static_cast<int>(length);
    while (n > 0 && (buffer[n - 1] == L' ' || buffer[n - 1] == L'\t' || buffer[n - 1] == L'\r' ||
                     buffer[n - 1] == L'\n'))
        --n;
    if (!valid_utf16(buffer, n))
        return "OS Error " + std::to_string(code) + " (FormatMessageW() returned invalid UTF-16)";
    return utf16_to_utf8(buffer, n);
}

std::string os_error_text(ErrorCode code) { return with_os_error_suffix(system_message(code), code); }

void UniqueHandle::reset(Native native) {
    if (native_ != invalid && native_ != 0) CloseHandle(reinterpret_cast<HANDLE>(native_));
    native_ = native;
}

// ---- Threads and the process -------------------------------------------------

ErrorCode start_detached_thread(std::function<void()> fn) {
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
    CloseHandle(thread);
    return 0;
}

unsigned logical_processor_count() {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwNumberOfProcessors > 0 ? info.dwNumberOfProcessors : 1u;
}

void fatal(std::string_view message) {
    std::string line(message);
    line += '\n';
    std::fflush(stdout);
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), line.data(), static_cast<DWORD>(line.size()), &written,
              nullptr);
    ExitProcess(1);
}

void exit_now() {
    std::fflush(stdout);
    if (winsock_started) WSACleanup();
    ExitProcess(0);
}

// ---- Sockets ---------------------------------------------------------------

std::variant<NativeSocket, ErrorCode> create_loopback_listener(std::uint16_t port, int backlog) {
    static std::once_flag once;
    static int startup_error = 0;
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
    if (ioctlsocket(s, FIONBIO, &non_blocking) != 0) return fail();
    sockaddr_in bound{};
    int length = sizeof bound;
    if (getsockname(s, reinterpret_cast<sockaddr*>(&bound), &length) != 0) return fail();
    return static_cast<NativeSocket>(s);
}

void close_socket(NativeSocket socket) { closesocket(static_cast<SOCKET>(socket)); }

}  // namespace nimbrel::platform
