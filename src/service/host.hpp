#pragma once
// The host that the process entry hands over to: the Windows service on
// Windows, the foreground server on POSIX. Returns the process exit code.

namespace nimbrel::service {

int host_main();

}  // namespace nimbrel::service
