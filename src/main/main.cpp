// The process entry. The helper reads no command-line arguments: everything
// it needs is fixed at build time.

#include "service/host.hpp"

int main() { return nimbrel::service::host_main(); }
