/*
 * Tests imf_fixdate, which renders a system_clock time as an IMF-fixdate HTTP date in GMT,
 * dropping sub-second parts. It also tests current_http_date, which returns that text for the
 * present second.
 */
#include "service/hub/http_date.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace nimbrel::hub {
namespace {

using namespace std::chrono;

TEST(ImfFixdate, FormatsWholeSecondsInGmt) {
    struct Case {
        system_clock::time_point when;
        const char* expected;
    };
    // The cases cover the epoch, two 29 February dates and a late-2099 time, exercising leap years
    // and the weekday count. The millisecond case shows truncation, not rounding.
    const Case cases[] = {
        {system_clock::time_point{seconds{784111777}}, "Sun, 06 Nov 1994 08:49:37 GMT"},
        {system_clock::time_point{seconds{784111777} + milliseconds{999}}, "Sun, 06 Nov 1994 08:49:37 GMT"},
        {system_clock::time_point{seconds{0}}, "Thu, 01 Jan 1970 00:00:00 GMT"},
        {system_clock::time_point{seconds{951782400}}, "Tue, 29 Feb 2000 00:00:00 GMT"},
        {system_clock::time_point{seconds{1709251199}}, "Thu, 29 Feb 2024 23:59:59 GMT"},
        {system_clock::time_point{seconds{4102444799}}, "Thu, 31 Dec 2099 23:59:59 GMT"},
    };
    for (const auto& c : cases) EXPECT_EQ(imf_fixdate(c.when), c.expected);
}

TEST(ImfFixdate, CurrentDateIsTheFormattedPresentSecond) {
    // The cached text must be the present second's, whichever side of a
    // second boundary the call falls on.
    auto before = floor<seconds>(system_clock::now());
    std::string current = current_http_date();
    auto after = floor<seconds>(system_clock::now());
    EXPECT_TRUE(current == imf_fixdate(before) || current == imf_fixdate(after)) << current;
    // IMF-fixdate has a fixed width of 29 characters.
    EXPECT_EQ(current.size(), 29u);
}

}  // namespace
}  // namespace nimbrel::hub
