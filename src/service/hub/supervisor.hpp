#pragma once
// The core supervisor: the one CoreSlot and the start and stop operations.

#include <string>

#include "service/hub/start_body.hpp"

namespace nimbrel::hub {

// Verifies, stops the recorded core, launches the new one and starts its
// capture. The empty text on success, else the refusal or launch error text.
std::string start_core(StartParams params);

// Terminates the recorded core process (if any) and waits for it to end.
// Always the empty text.
std::string stop_core();

}  // namespace nimbrel::hub
