// The process entry of the Windows service, its service main function and
// the service body.

#include "service/windows/service.hpp"

#include <string>
#include <vector>

#include "platform/platform.hpp"
#include "service/host.hpp"
#include "service/hub/error_line.hpp"

namespace nimbrel::service {

namespace {

// The one status report: running, and the stop control accepted.
SERVICE_STATUS running_status() {
    SERVICE_STATUS status{};
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = SERVICE_RUNNING;
    status.dwControlsAccepted = SERVICE_ACCEPT_STOP;
    status.dwWin32ExitCode = NO_ERROR;
    status.dwServiceSpecificExitCode = 0;
    status.dwCheckPoint = 0;
    status.dwWaitHint = 0;
    return status;
}

boost::system::error_code last_error() {
    return {static_cast<int>(GetLastError()), boost::system::system_category()};
}

}  // namespace

int host_main() {
    std::wstring name = service_name;
    SERVICE_TABLE_ENTRYW table[] = {
        {name.data(), service_main},
        {nullptr, nullptr},
    };
    if (StartServiceCtrlDispatcherW(table)) return 0;

    // Not started by the service manager, typically run from a console.
    auto code = static_cast<platform::ErrorCode>(GetLastError());
    std::string line = hub::error_line(code, platform::system_message(code));
    // Written as bytes: the C runtime's text mode would end the line in CR LF.
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), line.data(), static_cast<DWORD>(line.size()), &written,
              nullptr);
    return 1;
}

void WINAPI service_main(DWORD argc, LPWSTR* argv) {
    // The service takes no start parameters: they are accepted and ignored.
    std::vector<std::wstring> arguments;
    for (DWORD i = 0; i < argc; ++i) arguments.emplace_back(argv[i] ? argv[i] : L"");

    run_on_service_runtime([]() -> boost::asio::awaitable<void> {
        // Nothing is reported when the body fails: the service then simply
        // never leaves the start-pending state.
        (void)co_await run_service();
    });
}

boost::asio::awaitable<boost::system::error_code> run_service() {
    SERVICE_STATUS_HANDLE handle = nullptr;
    {
        std::wstring name = service_name;
        handle = RegisterServiceCtrlHandlerExW(name.c_str(), control_handler, nullptr);
    }
    if (!handle) co_return last_error();
    remember_status_handle(handle);

    SERVICE_STATUS status = running_status();
    if (!SetServiceStatus(handle, &status)) co_return last_error();

    // The running state goes out before the listener exists: a client that
    // connects in between is refused by the system, not kept waiting.
    co_await hub::serve_control_api();
    co_return boost::system::error_code{};
}

}  // namespace nimbrel::service
