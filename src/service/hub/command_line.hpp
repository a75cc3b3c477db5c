#pragma once
// The Windows command line that gives the core exactly two arguments: the
// program path and its one argument.

#include <string>
#include <string_view>

namespace nimbrel::hub {

// `"` path `"`, a space, then `arg` quoted so that CommandLineToArgvW gives
// it back unchanged. UTF-8 in and out; `arg` must hold no NUL (a NUL cannot
// cross the UTF-16 boundary, and the caller refuses such an argument first).
std::string encode_command_line(std::string_view path, std::string_view arg);

}  // namespace nimbrel::hub
