#pragma once
// The date header of every response: an IMF-fixdate in GMT, whole seconds.

#include <chrono>
#include <string>

namespace nimbrel::hub {

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::string imf_fixdate(std::chrono::system_clock::time_point when);

// The current time in that form, formatted at most once a second per thread.
const std::string& current_http_date();

}  // namespace nimbrel::hub
