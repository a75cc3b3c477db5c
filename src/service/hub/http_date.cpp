// IMF-fixdate from the civil calendar of std::chrono: no OS time functions,
// so the same code runs on every platform.

#include "service/hub/http_date.hpp"

#include <array>
#include <cstdio>

namespace nimbrel::hub {

std::string imf_fixdate(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    static constexpr std::array<const char*, 7> weekdays{"Sun", "Mon", "Tue", "Wed",
                                                         "Thu", "Fri", "Sat"};
    static constexpr std::array<const char*, 12> months{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const auto seconds = floor<std::chrono::seconds>(when);
    const auto day = floor<days>(seconds);
    const year_month_day date{day};
    const hh_mm_ss time{seconds - day};
    char text[32];
    std::snprintf(text, sizeof text, "%s, %02u %s %04d %02d:%02d:%02d GMT",
                  weekdays[weekday{day}.c_encoding()], static_cast<unsigned>(date.day()),
                  months[static_cast<unsigned>(date.month()) - 1], static_cast<int>(date.year()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()));
    return text;
}

const std::string& current_http_date() {
    // Per thread, so no lock: every worker formats once a second at most.
    thread_local std::chrono::system_clock::time_point cached_second{};
    thread_local std::string cached_text;
    const auto second = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    if (cached_text.empty() || second != cached_second) {
        cached_second = second;
        cached_text = imf_fixdate(second);
    }
    return cached_text;
}

}  // namespace nimbrel::hub
