#include "service/hub/command_line.hpp"

namespace nimbrel::hub {

namespace {

bool needs_enclosing(std::string_view arg) {
    return arg.empty() || arg.find_first_of(" \t") != std::string_view::npos;
}

}  // namespace

std::string encode_command_line(std::string_view path, std::string_view arg) {
    std::string line;
    line.reserve(path.size() + arg.size() * 2 + 6);
    // The path is taken as it is: a path cannot hold a double quote, and the
    // first argument ends at the next quote whatever stands before it.
    line += '"';
    line += path;
    line += "\" ";

    const bool enclosed = needs_enclosing(arg);
    if (enclosed) line += '"';
    std::size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            // Each backslash before a quote escapes another; one more escapes
            // the quote itself.
            line.append(backslashes * 2 + 1, '\\');
        } else {
            line.append(backslashes, '\\');
        }
        backslashes = 0;
        line += c;
    }
    // Trailing backslashes would otherwise escape the closing quote.
    line.append(enclosed ? backslashes * 2 : backslashes, '\\');
    if (enclosed) line += '"';
    return line;
}

}  // namespace nimbrel::hub
