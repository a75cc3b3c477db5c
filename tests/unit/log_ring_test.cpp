/*
 * Tests LogRing, a bounded buffer of log_ring_capacity entries (100 per these tests) that adds a
 * line feed to each entry, drops the oldest when full and reads back oldest first. joined_text
 * puts one extra line feed between entries. The process-wide ring behind append_log_line is shared
 * by every test in the binary.
 */
#include "service/hub/log_ring.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace nimbrel::hub {
namespace {

using Entries = std::vector<std::string>;

TEST(LogRing, StartsEmpty) {
    LogRing ring;
    EXPECT_TRUE(ring.snapshot().empty());
    EXPECT_EQ(ring.joined_text(), "");
}

TEST(LogRing, EachEntryEndsInALineFeedOldestFirst) {
    LogRing ring;
    ring.append("first");
    ring.append("");
    // A trailing carriage return is kept, and the line feed goes after it.
    ring.append("third\r");
    EXPECT_EQ(ring.snapshot(), (Entries{"first\n", "\n", "third\r\n"}));
}

TEST(LogRing, KeepsTheLastHundred) {
    LogRing ring;
    for (int i = 1; i <= 101; ++i) ring.append(std::to_string(i));
    Entries entries = ring.snapshot();
    ASSERT_EQ(entries.size(), log_ring_capacity);
    EXPECT_EQ(entries.front(), "2\n");
    EXPECT_EQ(entries.back(), "101\n");
    for (std::size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(entries[i], std::to_string(i + 2) + "\n");
}

TEST(LogRing, WrapsAroundManyTimesInOrder) {
    LogRing ring;
    for (int i = 1; i <= 1234; ++i) ring.append(std::to_string(i));
    Entries entries = ring.snapshot();
    ASSERT_EQ(entries.size(), log_ring_capacity);
    for (std::size_t i = 0; i < entries.size(); ++i)
        EXPECT_EQ(entries[i], std::to_string(1234 - 99 + i) + "\n");
    // The oldest entry comes first, then the separator: "1135\n" + "\n" + "1136\n" makes 11
    // characters.
    EXPECT_EQ(ring.joined_text().substr(0, 11), "1135\n\n1136\n");
}

TEST(LogRing, JoinsWithOneMoreLineFeedBetweenEntries) {
    LogRing ring;
    ring.append("one");
    ring.append("two");
    ring.append("three");
    const std::string text = ring.joined_text();
    EXPECT_EQ(text, "one\n\ntwo\n\nthree\n");
    // Entries of 4, 4 and 6 characters plus two separators give 16.
    EXPECT_EQ(text.size(), 16u);
}

TEST(LogRing, JoinsASingleEntryAsItIs) {
    LogRing ring;
    ring.append("only");
    EXPECT_EQ(ring.joined_text(), "only\n");
}

TEST(LogRing, JoinedTextOfAFullRingAfterWrapping) {
    LogRing ring;
    std::string expected;
    for (int i = 1; i <= 150; ++i) ring.append("line " + std::to_string(i));
    for (int i = 51; i <= 150; ++i) {
        // No separator goes before the first of the 100 surviving lines, 51 to 150.
        if (i != 51) expected += '\n';
        expected += "line " + std::to_string(i) + "\n";
    }
    EXPECT_EQ(ring.joined_text(), expected);
}

TEST(LogRing, ConcurrentAppendsKeepEveryEntryWhole) {
    LogRing ring;
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w)
        writers.emplace_back([&ring, w] {
            for (int i = 0; i < 500; ++i) ring.append("writer " + std::to_string(w) + " line " + std::to_string(i));
        });
    std::thread reader([&ring] {
        for (int i = 0; i < 200; ++i) {
            // Reading runs while the writers run; each entry seen must end in the added line feed,
            // so no half-written entry is visible.
            for (const std::string& entry : ring.snapshot()) ASSERT_EQ(entry.back(), '\n');
            (void)ring.joined_text();
        }
    });
    for (auto& t : writers) t.join();
    reader.join();
    Entries entries = ring.snapshot();
    ASSERT_EQ(entries.size(), log_ring_capacity);
    // After 2000 appends the ring ends full, and every entry keeps its prefix, so none was torn or
    // mixed.
    for (const std::string& entry : entries) EXPECT_EQ(entry.rfind("writer ", 0), 0u) << entry;
}

// The process-wide ring is shared by every test in this binary: look only at
// what this test appended last.
TEST(ProcessLogRing, AppendsLandAtTheBack) {
    // The local's address makes the marker unlikely to match a line appended by another test.
    const std::string marker = "process ring marker " + std::to_string(reinterpret_cast<std::uintptr_t>(&marker));
    append_log_line(marker);
    append_log_line("after the marker");
    Entries entries = log_snapshot();
    ASSERT_GE(entries.size(), 2u);
    EXPECT_EQ(entries[entries.size() - 2], marker + "\n");
    EXPECT_EQ(entries.back(), "after the marker\n");
    const std::string text = joined_log_text();
    const std::string tail = marker + "\n\nafter the marker\n";
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
    // The accessor returns the same object on each call.
    EXPECT_EQ(&process_log_ring(), &process_log_ring());
}

}  // namespace
}  // namespace nimbrel::hub
