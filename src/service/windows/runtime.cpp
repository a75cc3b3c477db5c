// The runtime of the Windows service: one worker per logical processor, as
// GetSystemInfo counts them.

#include "platform/platform.hpp"
#include "service/windows/service.hpp"

namespace nimbrel::service {

void run_on_service_runtime(hub::ServiceBody body) {
    hub::run_on_runtime(platform::logical_processor_count(), std::move(body));
}

}  // namespace nimbrel::service
