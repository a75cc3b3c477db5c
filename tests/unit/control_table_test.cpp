/*
 * Checks the service control table, where answer_control maps a control number to an answer code
 * and a stops flag. One table-driven test matches every listed control, from stop through the
 * user-defined range to undefined values. A second test sweeps 0 to 300 to prove that stop alone
 * ends the service.
 */
#include "service/windows/control_table.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace nimbrel::service {
namespace {

// One expectation row; the display name feeds SCOPED_TRACE so a failing row names its control.
struct ControlCase {
    const char* name;
    std::uint32_t control;
    std::uint32_t code;
    bool stops;
};

// Stop and interrogate answer code 0. Every other listed control, including 0 and 0xFFFFFFFF,
// answers 120 without stopping.
const ControlCase control_cases[] = {
    {"stop", 1, 0, true},
    {"interrogate", 4, 0, false},
    {"pause", 2, 120, false},
    {"continue", 3, 120, false},
    {"shutdown", 5, 120, false},
    {"parameter change", 6, 120, false},
    {"net bind add", 7, 120, false},
    {"net bind disable", 10, 120, false},
    {"device event", 11, 120, false},
    {"hardware profile change", 12, 120, false},
    {"power event", 13, 120, false},
    {"session change", 14, 120, false},
    {"preshutdown", 15, 120, false},
    {"time change", 16, 120, false},
    {"trigger event", 32, 120, false},
    {"first user-defined", 128, 120, false},
    {"a user-defined", 200, 120, false},
    {"last user-defined", 255, 120, false},
    {"undefined zero", 0, 120, false},
    {"undefined large", 0xFFFFFFFFu, 120, false},
};

TEST(ControlTableTest, AnswersEveryControl) {
    for (const ControlCase& c : control_cases) {
        SCOPED_TRACE(c.name);
        ControlAnswer answer = answer_control(c.control);
        EXPECT_EQ(answer.code, c.code);
        EXPECT_EQ(answer.stops, c.stops);
    }
}

TEST(ControlTableTest, OnlyTheStopControlStops) {
    for (std::uint32_t control = 0; control <= 300; ++control)
        EXPECT_EQ(answer_control(control).stops, control == 1) << control;
}

}  // namespace
}  // namespace nimbrel::service
