/*
 * Keeps the process's recent log lines in a fixed-size ring behind one mutex, so appends from any
 * thread and reads for the logs reply do not race. Until the ring is full, append pushes to the
 * end. After that, it overwrites the slot at oldest_ and advances oldest_, so reading from oldest_
 * onward, wrapping around, always gives oldest first.
 */
#include "service/hub/log_ring.hpp"

#include <utility>

namespace nimbrel::hub {

LogRing::LogRing() { entries_.reserve(log_ring_capacity); }

void LogRing::append(std::string line) {
    line += '\n';  // outside the lock; a stripped line feed left room for it
    std::lock_guard lock(mutex_);
    if (entries_.size() < log_ring_capacity) {
        entries_.push_back(std::move(line));
        return;
    }
    // For example, the 101st line overwrites index 0, and oldest_ moves to 1.
    entries_[oldest_] = std::move(line);
    oldest_ = (oldest_ + 1) % log_ring_capacity;
}

std::vector<std::string> LogRing::snapshot() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> copies;
    copies.reserve(entries_.size());
    for (std::size_t i = 0; i < entries_.size(); ++i)
        copies.push_back(entries_[(oldest_ + i) % entries_.size()]);
    return copies;
}

std::string LogRing::joined_text() const {
    std::lock_guard lock(mutex_);
    if (entries_.empty()) return {};
    // One separator between each pair of neighbours. For example, "a\n", "b\n" and "c\n" need 2 +
    // 6 = 8 bytes and give "a\n\nb\n\nc\n".
    std::size_t size = entries_.size() - 1;
    for (const std::string& entry : entries_) size += entry.size();
    std::string text;
    text.reserve(size);
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        if (i != 0) text += '\n';
        text += entries_[(oldest_ + i) % entries_.size()];
    }
    return text;
}

LogRing& process_log_ring() {
    // Never destroyed: detached capture readers may append until the very end.
    static LogRing* const ring = new LogRing;
    return *ring;
}

void append_log_line(std::string line) { process_log_ring().append(std::move(line)); }

std::vector<std::string> log_snapshot() { return process_log_ring().snapshot(); }

std::string joined_log_text() { return process_log_ring().joined_text(); }

}  // namespace nimbrel::hub
