/*
 * Builds the single error line from three steps: error_class maps the code to a class name through
 * a fixed table, quote_escaped turns the system message into a quoted, escaped string, and
 * error_line joins the decimal code, the class and that string. Nothing here touches the operating
 * system, so the output depends only on the code and the message passed in. A code missing from
 * the table still yields a complete line, with the class "other".
 */
#include "service/hub/error_line.hpp"

#include <cstdint>

namespace nimbrel::hub {

namespace {

// One table row pairs a numeric code with its class name. Several codes share a name, so a name
// does not identify a code.
struct CodeClass {
    platform::ErrorCode code;
    std::string_view name;
};

// Windows system error codes, then Windows Sockets codes.
constexpr CodeClass code_classes[] = {
    {2, "not found"},             // ERROR_FILE_NOT_FOUND
    {3, "not found"},             // ERROR_PATH_NOT_FOUND
    {5, "permission denied"},     // ERROR_ACCESS_DENIED
    {8, "out of memory"},         // ERROR_NOT_ENOUGH_MEMORY
    {14, "out of memory"},        // ERROR_OUTOFMEMORY
    {32, "resource busy"},        // ERROR_SHARING_VIOLATION
    {33, "resource busy"},        // ERROR_LOCK_VIOLATION
    {50, "unsupported"},          // ERROR_NOT_SUPPORTED
    {80, "already exists"},       // ERROR_FILE_EXISTS
    {87, "invalid input"},        // ERROR_INVALID_PARAMETER
    {109, "broken pipe"},         // ERROR_BROKEN_PIPE
    {120, "unsupported"},         // ERROR_CALL_NOT_IMPLEMENTED
    {123, "invalid input"},       // ERROR_INVALID_NAME
    {183, "already exists"},      // ERROR_ALREADY_EXISTS
    {232, "broken pipe"},         // ERROR_NO_DATA
    {258, "timed out"},           // WAIT_TIMEOUT
    {1314, "permission denied"},  // ERROR_PRIVILEGE_NOT_HELD
    {1460, "timed out"},          // ERROR_TIMEOUT
    {10004, "interrupted"},       // WSAEINTR
    {10013, "permission denied"}, // WSAEACCES
    {10035, "would block"},       // WSAEWOULDBLOCK
    {10048, "address in use"},    // WSAEADDRINUSE
    {10049, "address not available"},  // WSAEADDRNOTAVAIL
    {10053, "connection aborted"},     // WSAECONNABORTED
    {10054, "connection reset"},       // WSAECONNRESET
    {10057, "not connected"},          // WSAENOTCONN
    {10060, "timed out"},              // WSAETIMEDOUT
    {10061, "connection refused"},     // WSAECONNREFUSED
};

void append_code_point(std::string& out, std::uint32_t value) {
    static constexpr char digits[] = "0123456789abcdef";
    out += "\\u{";
    bool started = false;
    for (int shift = 28; shift >= 0; shift -= 4) {
        unsigned nibble = (value >> shift) & 0xF;
        if (nibble != 0 || started || shift == 0) {
            out += digits[nibble];
            started = true;
        }
    }
    out += '}';
}

}  // namespace

std::string_view error_class(platform::ErrorCode code) {
    // A linear scan of the table in which the first matching row wins. Any code not in the table
    // falls through to "other".
    for (const CodeClass& entry : code_classes)
        if (entry.code == code) return entry.name;
    return "other";
}

std::string quote_escaped(std::string_view text) {
    std::string out;
    // Reserves only the two quotes beyond the input; every escape makes the string grow past this.
    out.reserve(text.size() + 2);
    out += '"';
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto byte = static_cast<unsigned char>(text[i]);
        switch (byte) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            default: break;
        }
        // C0 controls and DEL are one byte each. Other bytes of 0x80 and above are copied
        // unchanged unless they form a C2 pair, so any other UTF-8 passes through as it is.
        if (byte < 0x20 || byte == 0x7F) {
            append_code_point(out, byte);
        } else if (byte == 0xC2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            // U+0080 to U+009F, the C1 controls, are two bytes in UTF-8.
            append_code_point(out, static_cast<unsigned char>(text[i + 1]));
            ++i;
        } else {
            out += static_cast<char>(byte);
        }
    }
    out += '"';
    return out;
}

std::string error_line(platform::ErrorCode code, std::string_view message) {
    std::string line = "Error: os error ";
    // Windows codes are 32-bit unsigned; the high ones read as Windows shows them.
    line += std::to_string(static_cast<std::uint32_t>(code));
    line += " (";
    line += error_class(code);
    line += "): ";
    line += quote_escaped(message);
    line += '\n';
    return line;
}

}  // namespace nimbrel::hub
