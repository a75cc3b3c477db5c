// The control handler: the control table, and the stop that ends the
// process at once.

#include <atomic>

#include "platform/platform.hpp"
#include "service/windows/control_table.hpp"
#include "service/windows/service.hpp"

namespace nimbrel::service {

namespace {

std::atomic<SERVICE_STATUS_HANDLE> status_handle{nullptr};

// Nothing drains: requests in progress get no response, and a running core
// process is left running.
[[noreturn]] void report_stopped_and_exit() {
    if (SERVICE_STATUS_HANDLE handle = status_handle.load()) {
        SERVICE_STATUS status{};
        status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
        status.dwCurrentState = SERVICE_STOPPED;
        status.dwControlsAccepted = 0;
        status.dwWin32ExitCode = NO_ERROR;
        status.dwServiceSpecificExitCode = 0;
        status.dwCheckPoint = 0;
        status.dwWaitHint = 0;
        SetServiceStatus(handle, &status);
    }
    platform::exit_now();
}

}  // namespace

void remember_status_handle(SERVICE_STATUS_HANDLE handle) { status_handle.store(handle); }

DWORD WINAPI control_handler(DWORD control, DWORD, LPVOID, LPVOID) {
    ControlAnswer answer = answer_control(control);
    if (answer.stops) {
        // The handler must answer before the process ends: a process that
        // dies inside the handler leaves the manager's stop request without
        // an answer (the administrator's stop command fails), and without a
        // stopped report the manager records an unexpected termination. So
        // the report and the exit run on a thread of their own.
        if (platform::start_detached_thread(report_stopped_and_exit) != 0) report_stopped_and_exit();
    }
    return answer.code;
}

}  // namespace nimbrel::service
