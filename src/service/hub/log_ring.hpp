#pragma once
// The LogRing: the last 100 lines of the core's standard error (and launch
// error texts), each stored with its line feed, oldest first.

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace nimbrel::hub {

inline constexpr std::size_t log_ring_capacity = 100;

// A first-in, first-out store of at most `log_ring_capacity` entries, guarded
// by one lock. Room for every entry is reserved up front; once full, each
// append replaces the oldest entry in place.
class LogRing {
public:
    LogRing();
    LogRing(const LogRing&) = delete;
    LogRing& operator=(const LogRing&) = delete;

    // Stores `line` plus a line feed as the newest entry, dropping the oldest
    // when the ring is full. The entry takes over the line's storage.
    void append(std::string line);

    // Copies of every entry, oldest first, each ending in its line feed.
    std::vector<std::string> snapshot() const;

    // The entries joined with one further line feed between neighbours.
    std::string joined_text() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> entries_;
    std::size_t oldest_ = 0;  // index of the oldest entry once the ring is full
};

// The process-wide LogRing, created empty on first use.
LogRing& process_log_ring();

// The operations on the process-wide LogRing.
void append_log_line(std::string line);
std::vector<std::string> log_snapshot();

// The logs reply body: the entries joined with one further line feed between
// neighbours, built under the ring's lock.
std::string joined_log_text();

}  // namespace nimbrel::hub
