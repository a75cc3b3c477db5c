#pragma once
// What the control handler answers to each service control code. Kept free
// of Windows headers so that every build's unit tests check the table; the
// values are the Windows ones.

#include <cstdint>

namespace nimbrel::service {

inline constexpr std::uint32_t control_stop = 1;         // SERVICE_CONTROL_STOP
inline constexpr std::uint32_t control_interrogate = 4;  // SERVICE_CONTROL_INTERROGATE

inline constexpr std::uint32_t answer_no_error = 0;                // NO_ERROR
inline constexpr std::uint32_t answer_call_not_implemented = 120;  // ERROR_CALL_NOT_IMPLEMENTED

struct ControlAnswer {
    std::uint32_t code;  // what the handler returns to the service manager
    bool stops;          // whether the process then reports stopped and ends
};

// The service accepts the stop control and nothing else; interrogate is
// answered without a new status report, since the one report stays true.
constexpr ControlAnswer answer_control(std::uint32_t control) {
    if (control == control_stop) return {answer_no_error, true};
    if (control == control_interrogate) return {answer_no_error, false};
    return {answer_call_not_implemented, false};
}

}  // namespace nimbrel::service
