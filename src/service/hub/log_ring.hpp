#pragma once
// The LogRing: the last 100 lines of the core's standard error (and launch
// error texts), each stored with its line feed, oldest first.

#include <cstddef>
#include <string>
#include <vector>

namespace nimbrel::hub {

inline constexpr std::size_t log_ring_capacity = 100;

// Stores `line` plus a line feed as the newest entry, dropping the oldest
// when the ring is full.
void append_log_line(std::string line);

// Copies of every entry, oldest first, each ending in its line feed.
std::vector<std::string> log_snapshot();

// The logs reply body: the entries joined with one further line feed between
// neighbours, built under the ring's lock.
std::string joined_log_text();

}  // namespace nimbrel::hub
