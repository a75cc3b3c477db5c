#pragma once
// The Windows service host: the dispatcher's service main function, the
// service body and the control handler. `host_main` (service/host.hpp) is the
// process entry that connects the main thread to the dispatcher.

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <windows.h>

#include "service/hub/server.hpp"

namespace nimbrel::service {

// Registered as "NimbrelHelperService" in the service manager; used in the
// dispatcher table and in the control handler's registration.
inline constexpr wchar_t service_name[] = L"NimbrelHelperService";

// Called by the dispatcher on a thread of its own when the manager starts the
// service. The arguments (service name and start parameters) are not used.
void WINAPI service_main(DWORD argc, LPWSTR* argv);

// Registers `control_handler` and reports the service running, then serves
// the control API. Ends with the Windows error of a failed registration or
// status report, or with success if the server ever ends.
boost::asio::awaitable<boost::system::error_code> run_service();

// Answers every control by the control table; on the stop control the
// process reports itself stopped and ends with exit code 0.
DWORD WINAPI control_handler(DWORD control, DWORD event_type, LPVOID event_data, LPVOID context);

// The status handle of the one running report, which the stop report reuses.
void remember_status_handle(SERVICE_STATUS_HANDLE handle);

// Runs `body` on the runtime with one worker per logical processor, on the
// calling thread, until it ends.
void run_on_service_runtime(hub::ServiceBody body);

}  // namespace nimbrel::service
