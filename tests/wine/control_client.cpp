// The Wine suite's own Windows-side hands: it talks to the service manager,
// watches and ends processes by their Windows id, and tries file operations
// that only a Windows process is subject to (share modes). Each mode prints
// one or more "key value..." lines for the driver to read.
//
//   control CODE               ControlService(CODE): "result N" (0 or the
//                              error), then "status ..." as below
//   status                     "status TYPE STATE ACCEPTED WIN32EXIT
//                              SPECIFICEXIT CHECKPOINT WAITHINT PID"
//   watch PID                  "watching PID", then, once the process has
//                              ended, "exit CODE"
//   alive PID                  "alive yes" or "alive no"
//   kill PID                   TerminateProcess(PID, 1): "killed" or
//                              "kill-failed N"
//   file-ops PATH MARKER OP... waits until the file MARKER exists (unless it
//                              is "-"), then runs each OP and prints "OP N"
//                              (0 or the error): write (open for writing),
//                              rename (away and, if that worked, back),
//                              delete

#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

namespace {

const wchar_t service_name[] = L"NimbrelHelperService";

void out(const char* format, auto... values) {
    std::printf(format, values...);
    std::fflush(stdout);
}

unsigned long error_of(BOOL ok) { return ok ? 0ul : GetLastError(); }

struct ScHandle {
    SC_HANDLE handle = nullptr;
    ~ScHandle() {
        if (handle) CloseServiceHandle(handle);
    }
};

bool open_service(ScHandle& manager, ScHandle& service, DWORD access) {
    manager.handle = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!manager.handle) {
        out("open-manager-failed %lu\n", GetLastError());
        return false;
    }
    service.handle = OpenServiceW(manager.handle, service_name, access);
    if (!service.handle) {
        out("open-service-failed %lu\n", GetLastError());
        return false;
    }
    return true;
}

void print_status(const SERVICE_STATUS& s, DWORD pid) {
    out("status %lu %lu %lu %lu %lu %lu %lu %lu\n", s.dwServiceType, s.dwCurrentState,
        s.dwControlsAccepted, s.dwWin32ExitCode, s.dwServiceSpecificExitCode, s.dwCheckPoint,
        s.dwWaitHint, pid);
}

int control(DWORD code) {
    ScHandle manager, service;
    DWORD access = SERVICE_QUERY_STATUS | SERVICE_INTERROGATE | SERVICE_PAUSE_CONTINUE | SERVICE_STOP |
                   SERVICE_USER_DEFINED_CONTROL;
    if (!open_service(manager, service, access)) return 1;
    SERVICE_STATUS status{};
    out("result %lu\n", error_of(ControlService(service.handle, code, &status)));
    print_status(status, 0);
    return 0;
}

int status() {
    ScHandle manager, service;
    if (!open_service(manager, service, SERVICE_QUERY_STATUS)) return 1;
    SERVICE_STATUS_PROCESS s{};
    DWORD needed = 0;
    if (!QueryServiceStatusEx(service.handle, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&s),
                              sizeof s, &needed)) {
        out("query-failed %lu\n", GetLastError());
        return 1;
    }
    SERVICE_STATUS plain{s.dwServiceType,    s.dwCurrentState,
                         s.dwControlsAccepted, s.dwWin32ExitCode,
                         s.dwServiceSpecificExitCode, s.dwCheckPoint,
                         s.dwWaitHint};
    print_status(plain, s.dwProcessId);
    return 0;
}

int watch(DWORD pid) {
    HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!process) {
        out("open-failed %lu\n", GetLastError());
        return 1;
    }
    out("watching %lu\n", pid);
    WaitForSingleObject(process, INFINITE);
    DWORD code = 0;
    if (!GetExitCodeProcess(process, &code)) {
        out("exit-code-failed %lu\n", GetLastError());
        CloseHandle(process);
        return 1;
    }
    out("exit %lu\n", code);
    CloseHandle(process);
    return 0;
}

int alive(DWORD pid) {
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
    bool running = process && WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    if (process) CloseHandle(process);
    out("alive %s\n", running ? "yes" : "no");
    return 0;
}

int kill(DWORD pid) {
    HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
    if (!process || !TerminateProcess(process, 1)) {
        out("kill-failed %lu\n", GetLastError());
        if (process) CloseHandle(process);
        return 1;
    }
    WaitForSingleObject(process, INFINITE);
    CloseHandle(process);
    out("killed\n");
    return 0;
}

int file_ops(const std::wstring& path, const std::wstring& marker, const std::vector<std::wstring>& ops) {
    if (marker != L"-")
        while (GetFileAttributesW(marker.c_str()) == INVALID_FILE_ATTRIBUTES) Sleep(5);
    for (const std::wstring& op : ops) {
        unsigned long result = 0;
        if (op == L"write") {
            HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                      OPEN_EXISTING, 0, nullptr);
            result = file == INVALID_HANDLE_VALUE ? GetLastError() : 0;
            if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
        } else if (op == L"rename") {
            std::wstring away = path + L".moved";
            result = error_of(MoveFileExW(path.c_str(), away.c_str(), 0));
            if (result == 0) MoveFileExW(away.c_str(), path.c_str(), 0);
        } else if (op == L"delete") {
            result = error_of(DeleteFileW(path.c_str()));
        } else {
            out("unknown-op\n");
            return 2;
        }
        out("%ls %lu\n", op.c_str(), result);
    }
    return 0;
}

int usage() {
    out("usage: control CODE | status | watch PID | alive PID | kill PID | file-ops PATH MARKER OP...\n");
    return 2;
}

}  // namespace

int main() {
    int count = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!argv || count < 2) return usage();
    std::vector<std::wstring> args(argv + 1, argv + count);
    LocalFree(argv);

    const std::wstring& mode = args[0];
    auto number = [&](std::size_t i) { return static_cast<DWORD>(std::wcstoul(args[i].c_str(), nullptr, 10)); };
    if (mode == L"control" && args.size() == 2) return control(number(1));
    if (mode == L"status" && args.size() == 1) return status();
    if (mode == L"watch" && args.size() == 2) return watch(number(1));
    if (mode == L"alive" && args.size() == 2) return alive(number(1));
    if (mode == L"kill" && args.size() == 2) return kill(number(1));
    if (mode == L"file-ops" && args.size() >= 4)
        return file_ops(args[1], args[2], std::vector<std::wstring>(args.begin() + 3, args.end()));
    return usage();
}
