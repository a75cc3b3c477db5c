// The foreground host on POSIX: serves until SIGTERM or SIGINT, which end the
// process at once with exit code 0, leaving a running core alive (the
// counterpart of the Windows stop control).

#include "service/host.hpp"

#include <csignal>
#include <pthread.h>
#include <thread>

#include "platform/platform.hpp"
#include "service/hub/server.hpp"

namespace nimbrel::service {
namespace {

// Blocked before any thread exists, so every thread inherits the mask and
// only the waiting thread ever receives these signals.
sigset_t stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

void wait_for_stop(sigset_t set) {
    for (;;) {
        int signal = 0;
        if (sigwait(&set, &signal) == 0) platform::exit_now();
    }
}

}  // namespace

int host_main() {
    // A client that goes away mid-write must not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    sigset_t set = stop_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread(wait_for_stop, set).detach();

    hub::run_on_runtime(platform::logical_processor_count(), [] { return hub::serve_control_api(); });
    return 0;
}

}  // namespace nimbrel::service
