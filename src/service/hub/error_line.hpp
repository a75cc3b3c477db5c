#pragma once
// The one line that the helper writes when it is not started by the service
// manager: "Error: ", then the OS error code, its class and the system's
// message in double quotes. Rendered here, away from any OS header, so that
// every build can check it.

#include <string>
#include <string_view>

#include "platform/platform.hpp"

namespace nimbrel::hub {

// A short name for the kind of failure a Windows or Windows Sockets error
// code stands for ("not found", "permission denied", ...); "other" for the
// codes that have no class of their own.
std::string_view error_class(platform::ErrorCode code);

// `text` between double quotes, with double quotes, backslashes and control
// characters written in backslash form: \" \\ \n \r \t, and \u{XX} (hex
// code point) for the other C0 controls, DEL and the C1 controls.
std::string quote_escaped(std::string_view text);

// "Error: os error <code> (<class>): <quoted message>" and a line feed.
std::string error_line(platform::ErrorCode code, std::string_view message);

}  // namespace nimbrel::hub
