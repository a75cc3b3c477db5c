/*
 * Drives run_capture with a scripted FakeStream in place of a real pipe and checks the lines it
 * leaves in a LogRing. A script is built by chaining bytes(), end() and failure(). stream() wraps
 * the fake's read in a ByteStream, and capture() runs the script into a new ring and returns its
 * snapshot. The fake also records the largest buffer requested and any reads past the script,
 * which lets tests prove where capture stopped. The cases cover line cutting, carriage returns,
 * lines split across reads, the hundred-line limit, UTF-8 repair and read failures.
 */
#include "service/hub/capture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace nimbrel::hub {
namespace {

using Entries = std::vector<std::string>;
using platform::ReadResult;
using platform::ReadStatus;

// A scripted byte stream: each step is one chunk of bytes (handed out over
// as many reads as the reader's buffer needs), the end, or a failure. Past
// the script it reports the end.
class FakeStream {
public:
    FakeStream& bytes(std::string chunk) {
        steps_.push_back({ReadStatus::data, std::move(chunk)});
        return *this;
    }
    FakeStream& end() {
        steps_.push_back({ReadStatus::end, {}});
        return *this;
    }
    FakeStream& failure() {
        steps_.push_back({ReadStatus::failed, {}});
        return *this;
    }

    ByteStream stream() {
        // The lambda captures `this`, so the FakeStream must outlive the ByteStream; capture()
        // uses it only within one call.
        return [this](std::span<std::byte> buffer) { return read(buffer); };
    }
    int reads_after_end() const { return reads_after_end_; }
    std::size_t largest_buffer() const { return largest_buffer_; }

private:
    struct Step {
        ReadStatus status;
        std::string bytes;
    };

    // A data chunk is copied out up to the buffer's size and popped once used up, so a 10-byte
    // chunk read through a 4-byte buffer comes back as 4, 4 and 2 bytes. End and failure steps are
    // popped after one report.
    ReadResult read(std::span<std::byte> buffer) {
        largest_buffer_ = std::max(largest_buffer_, buffer.size());
        if (steps_.empty()) {
            // Reads past the script are counted so tests can prove capture stopped at an end or
            // failure.
            ++reads_after_end_;
            return {ReadStatus::end, 0, 0};
        }
        Step& step = steps_.front();
        if (step.status != ReadStatus::data) {
            // A failure reports 5 in the third field; an end reports 0.
            ReadResult result{step.status, 0, step.status == ReadStatus::failed ? 5 : 0};
            steps_.pop_front();
            return result;
        }
        const std::size_t n = std::min(buffer.size(), step.bytes.size());
        std::memcpy(buffer.data(), step.bytes.data(), n);
        step.bytes.erase(0, n);
        if (step.bytes.empty()) steps_.pop_front();
        return {ReadStatus::data, n, 0};
    }

    std::deque<Step> steps_;
    int reads_after_end_ = 0;
    std::size_t largest_buffer_ = 0;
};

Entries capture(FakeStream& fake) {
    // A fresh ring per call keeps these tests apart from the ring that start_capture feeds.
    LogRing ring;
    run_capture(fake.stream(), ring);
    return ring.snapshot();
}

TEST(Capture, CutsLinesAndDropsTheCarriageReturnBeforeALineFeed) {
    FakeStream fake;
    fake.bytes("a\r\nb\n\nc").end();
    EXPECT_EQ(capture(fake), (Entries{"a\n", "b\n", "\n", "c\n"}));
}

TEST(Capture, KeepsACarriageReturnInsideALine) {
    FakeStream fake;
    fake.bytes("x\ry\n").end();
    EXPECT_EQ(capture(fake), (Entries{"x\ry\n"}));
}

TEST(Capture, RemovesOnlyOneCarriageReturn) {
    FakeStream fake;
    fake.bytes("a\r\r\n\r\n\r").end();
    // Traced: "a\r\r\n" loses only its last CR, "\r\n" becomes "\n", and the lone CR at the end is
    // kept and given a line feed.
    EXPECT_EQ(capture(fake), (Entries{"a\r\n", "\n", "\r\n"}));
}

TEST(Capture, JoinsLinesSplitAcrossReads) {
    FakeStream fake;
    // The CR ending one read and the LF starting the next still count as one CRLF.
    fake.bytes("hel").bytes("lo wor").bytes("ld\nsec").bytes("ond\r").bytes("\nthird\n").end();
    EXPECT_EQ(capture(fake), (Entries{"hello world\n", "second\n", "third\n"}));
}

TEST(Capture, ReadsIntoAnEightKibibyteBuffer) {
    FakeStream fake;
    fake.bytes("line\n").end();
    capture(fake);
    EXPECT_EQ(fake.largest_buffer(), capture_read_size);
    EXPECT_EQ(capture_read_size, 8192u);
}

TEST(Capture, StopsReadingAtTheEnd) {
    FakeStream fake;
    // The bytes after end() stay in the script; another read would have logged them.
    fake.bytes("one\n").end().bytes("never read\n");
    EXPECT_EQ(capture(fake), (Entries{"one\n"}));
    EXPECT_EQ(fake.reads_after_end(), 0);
}

TEST(Capture, AnEmptyStreamAddsNothing) {
    FakeStream fake;
    fake.end();
    EXPECT_TRUE(capture(fake).empty());
}

TEST(Capture, KeepsTheLastHundredLines) {
    std::string text;
    // Of 101 numbered lines the ring keeps 100, so "1" is dropped and "2" comes first.
    for (int i = 1; i <= 101; ++i) text += std::to_string(i) + "\n";
    FakeStream fake;
    fake.bytes(text).end();
    Entries entries = capture(fake);
    ASSERT_EQ(entries.size(), 100u);
    EXPECT_EQ(entries.front(), "2\n");
    EXPECT_EQ(entries.back(), "101\n");
}

TEST(Capture, AMebibyteLineWithoutLineFeedBecomesOneEntry) {
    const std::string line(1 << 20, 'm');
    FakeStream fake;
    fake.bytes(line).end();
    Entries entries = capture(fake);
    ASSERT_EQ(entries.size(), 1u);
    // 1 MiB plus the line feed added to an unterminated last line. With 8192-byte reads the line
    // spans 128 reads.
    EXPECT_EQ(entries[0].size(), (1u << 20) + 1);
    EXPECT_EQ(entries[0], line + "\n");
}

TEST(Capture, AReadFailureDropsThePartialLineAndStops) {
    FakeStream fake;
    // "part" is pending when the failure arrives and is dropped, and nothing after the failure is
    // read.
    fake.bytes("kept\npart").failure().bytes("ial\nlater\n");
    EXPECT_EQ(capture(fake), (Entries{"kept\n"}));
    EXPECT_EQ(fake.reads_after_end(), 0);
}

TEST(Capture, InvalidUtf8IsReplacedAndCaptureGoesOn) {
    FakeStream fake;
    // \xC3 ends one read and \xA9 starts the next, yet they join into one character. \xE2\x82 is
    // cut off by the end and becomes a single replacement character.
    fake.bytes("first\nsecond\n\xFF\nafter\xC3").bytes("\xA9\nlast\xE2\x82").end();
    EXPECT_EQ(capture(fake), (Entries{"first\n", "second\n", "\xEF\xBF\xBD\n", "after\xC3\xA9\n",
                                      "last\xEF\xBF\xBD\n"}));
}

TEST(Capture, AMultiByteCharacterSplitAcrossReadsStaysWhole) {
    FakeStream fake;
    // A four-byte sequence split two and two across reads must come out unreplaced.
    fake.bytes("\xF0\x9F").bytes("\x98\x80\n").end();
    EXPECT_EQ(capture(fake), (Entries{"\xF0\x9F\x98\x80\n"}));
}

TEST(Capture, NulBytesStayInTheLine) {
    FakeStream fake;
    fake.bytes(std::string("a\0b\n", 4)).end();
    EXPECT_EQ(capture(fake), (Entries{std::string("a\0b\n", 4)}));
}

}  // namespace
}  // namespace nimbrel::hub
