// Files, SHA-256 and pipes against the real operating system.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "platform/platform.hpp"
#include "service/hub/capture.hpp"
#include "service/hub/log_ring.hpp"
#include "service/hub/verify.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace nimbrel {
namespace {

namespace fs = std::filesystem;
using platform::UniqueHandle;

// ---- What the tests need from the OS besides the seam ----------------------

struct TestPipe {
    // Both ends own their handles, so resetting `write` closes the writer, and the reader sees the
    // end once the buffered bytes are drained.
    UniqueHandle read;
    UniqueHandle write;
};

#ifdef _WIN32
// Turns the value stored in a UniqueHandle back into a Win32 HANDLE for direct API calls.
HANDLE native(const UniqueHandle& handle) { return reinterpret_cast<HANDLE>(handle.get()); }

// A byte pipe made the way a launch makes the core's standard-error pipe:
// the read end overlapped, the write end plain.
TestPipe make_pipe() {
    // Counts pipes made in this process so that, together with the process id, every name is new.
    // FILE_FLAG_FIRST_PIPE_INSTANCE makes creation fail rather than join an existing pipe of the
    // same name.
    static int serial = 0;
    const std::wstring name = L"\\\\.\\pipe\\nimbrel-platform-test-" + std::to_wstring(GetCurrentProcessId()) +
                              L"-" + std::to_wstring(++serial);
    // One instance, 64 KiB buffers each way, remote clients rejected.
    HANDLE read = CreateNamedPipeW(
        name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_FIRST_PIPE_INSTANCE | FILE_FLAG_OVERLAPPED,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 65536, 65536, 0,
        nullptr);
    // EXPECT rather than ASSERT because gtest's ASSERT macros only compile in functions returning
    // void. A failed create still returns, wrapping INVALID_HANDLE_VALUE.
    EXPECT_NE(read, INVALID_HANDLE_VALUE) << GetLastError();
    // Opening the name as a client connects it to the server end just created, so no
    // ConnectNamedPipe call is needed. This end is opened without overlapped I/O.
    HANDLE write = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(write, INVALID_HANDLE_VALUE) << GetLastError();
    return {UniqueHandle(reinterpret_cast<UniqueHandle::Native>(read)),
            UniqueHandle(reinterpret_cast<UniqueHandle::Native>(write))};
}

// A failed ASSERT here returns only from this helper. The calling test is marked failed but keeps
// running.
void write_all(const UniqueHandle& handle, std::string_view bytes) {
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(native(handle), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
    // One WriteFile must take every byte; a short write fails the test instead of being retried.
    ASSERT_EQ(written, bytes.size());
}

// The error of opening `path` with `access` and `share`, 0 when it opened.
DWORD open_error(const fs::path& path, DWORD access, DWORD share) {
    // OPEN_EXISTING, so a probe never creates the file. The handle is closed at once so it holds
    // no share lock during later checks.
    HANDLE h = CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return GetLastError();
    CloseHandle(h);
    return 0;
}
#else
TestPipe make_pipe() {
    int ends[2] = {-1, -1};
    // pipe fills ends[0] for reading and ends[1] for writing. On failure both stay -1 and are
    // wrapped as they are.
    EXPECT_EQ(::pipe(ends), 0);
    return {UniqueHandle(ends[0]), UniqueHandle(ends[1])};
}

// A short write counts as a failure here; it is not retried.
void write_all(const UniqueHandle& handle, std::string_view bytes) {
    ASSERT_EQ(::write(static_cast<int>(handle.get()), bytes.data(), bytes.size()),
              static_cast<ssize_t>(bytes.size()));
}
#endif

// ---- Files -------------------------------------------------------------------

std::string utf8(const fs::path& path) {
    // u8string holds char8_t; copying the code units into std::string gives the UTF-8 bytes that
    // the string-taking calls below receive.
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

// A fresh directory of its own for each test, removed afterwards.
class TempDir : public testing::Test {
protected:
    void SetUp() override {
        // The name joins the test's name with a steady-clock tick count, so reruns and tests
        // sharing a fixture get distinct directories.
        const auto* info = testing::UnitTest::GetInstance()->current_test_info();
        dir_ = fs::temp_directory_path() /
               ("nimbrel-" + std::string(info->name()) + "-" +
                std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
        fs::create_directories(dir_);
    }
    void TearDown() override {
        // The error_code overload keeps a failed cleanup, such as a file still held open, from
        // throwing out of TearDown.
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    // std::filesystem's / discards `dir_` when `name` is absolute, which is how the long-directory
    // tests place files under `deep`.
    fs::path write_file(const fs::path& name, const std::string& content) {
        fs::path path = dir_ / name;  // `name` may be absolute already
        std::ofstream out(path, std::ios::binary);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        return path;
    }

    // A directory inside this test's whose path is more than 300 bytes long;
    // empty if the file system will not make one.
    fs::path make_long_directory() {
        // Each step adds a 40-byte component plus a separator. For example, a 30-byte start
        // reaches 276 after six steps and 317 after seven.
        fs::path deep = dir_;
        while (utf8(deep).size() < 300) deep /= std::string(40, 'd');
        std::error_code error;
        fs::create_directories(deep, error);
        // The empty path on failure is what callers test to skip.
        return error ? fs::path() : deep;
    }

    fs::path dir_;
};

// Byte i is i * 7 mod 251: no period that lines up with a block.
std::string patterned(std::size_t size) {
    std::string bytes(size, '\0');
    // For example, bytes 0 to 3 are 0, 7, 14, 21, and byte 36 is 252 mod 251 = 1.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 % 251);
    return bytes;
}

// The sizes sit one below, at and one above 64, the SHA-256 block size, and around 4096 and 8192,
// so digests ending exactly on a block or buffer edge are covered.
struct DigestCase {
    std::size_t size;
    const char* sha256;  // by sha256sum over the same bytes
};

// Later tests reuse entry 0 for an empty file and entries 1, 2 and 3 for files of 63, 64 and 65
// patterned bytes.
const DigestCase digest_cases[] = {
    {0, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {63, "bd535b38bf0d0d1a09d370b7e34b2696cea3767801a45d5611a4aaa6954e8527"},
    {64, "292be91abe8c0909fe3d26575af5755eee74d23816dc68c3ba41765136967654"},
    {65, "ba65aedf7884642499a59ae124894611d986cf429e69f569488048af3a99e25a"},
    {4095, "43b3faef4f42f75d4a204145cf6515437e34f500723241f78454c2f2a0d17293"},
    {4096, "9141107b6ed1422839ed97f4674de82ae742ec2f8556c3df948da06930f94393"},
    {4097, "cccd1be35d39d5af1686e69fcdcab1831ffbecbd9e95c9205326ebfb16dbe2c1"},
    {8192, "1c3fdaf62acfdf875b687f17bf904ff52517bc2231e7b490437ac00c3ce3b81e"},
};

// The computed digest goes between these two parts, and the expected digest plus a full stop
// follow the middle. The prefix is 56 bytes and the middle 81.
const std::string refusal_prefix = "The SHA256 hash of the program requesting execution is: ";
const std::string refusal_middle =
    ". The helper program only allows execution of applications with the SHA256 hash: ";

// Any outcome other than Refused becomes "(accepted)", which cannot equal a refusal because every
// refusal starts with the prefix.
std::string refusal_of(std::string_view path) {
    auto outcome = hub::verify_core_executable(path);
    if (!std::holds_alternative<hub::Refused>(outcome)) return "(accepted)";
    return std::get<hub::Refused>(outcome).text;
}

using FileDigest = TempDir;

TEST_F(FileDigest, MatchesSha256AtBlockAndBufferEdges) {
    for (const DigestCase& c : digest_cases) {
        // Each size gets its own file, and the digest is taken through the handle the verification
        // open returns, not by path. The size is streamed into each failure message to name the
        // case.
        const fs::path path = write_file("sized-" + std::to_string(c.size), patterned(c.size));
        std::optional<UniqueHandle> file = platform::open_for_verification(utf8(path));
        ASSERT_TRUE(file) << c.size;
        EXPECT_EQ(hub::file_digest_hex(*file), c.sha256) << c.size;
    }
}

TEST_F(FileDigest, AStreamedLargeFileMatches) {
    // 3 MiB + 5 of the pattern: hashed once through the seam, once in one go.
    const std::string content = patterned(3 * 1024 * 1024 + 5);
    const fs::path path = write_file("large", content);
    platform::Sha256 whole;
    whole.update(std::as_bytes(std::span(content)));
    std::string expected;
    // Lowercase hex, high nibble first: a byte 0xA5 becomes "a5".
    for (std::uint8_t b : whole.finish()) {
        expected += "0123456789abcdef"[b >> 4];
        expected += "0123456789abcdef"[b & 15];
    }
    std::optional<UniqueHandle> file = platform::open_for_verification(utf8(path));
    ASSERT_TRUE(file);
    EXPECT_EQ(hub::file_digest_hex(*file), expected);
}

using Verification = TempDir;

TEST_F(Verification, AMismatchNamesBothDigests) {
    const fs::path path = write_file("empty", "");
    const std::string text = refusal_of(utf8(path));
    // 56-byte prefix + 64-digit computed digest + 81-byte middle + 64-digit expected digest + full
    // stop = 266.
    EXPECT_EQ(text.size(), 266u);
    EXPECT_EQ(text, refusal_prefix + digest_cases[0].sha256 + refusal_middle +
                        std::string(hub::expected_core_digest()) + ".");
}

TEST_F(Verification, UnreadablePathsLeaveTheComputedDigestEmpty) {
    const std::string empty_refusal = refusal_prefix + refusal_middle + std::string(hub::expected_core_digest()) + ".";
    // With nothing hashed the computed digest is empty, leaving 56 + 81 + 64 + 1 = 202 bytes. This
    // also pins the expected digest at 64 characters.
    ASSERT_EQ(empty_refusal.size(), 202u);
    EXPECT_EQ(refusal_of(utf8(dir_ / "does-not-exist")), empty_refusal);
    EXPECT_EQ(refusal_of(""), empty_refusal);
    EXPECT_EQ(refusal_of(utf8(dir_)), empty_refusal);
    const fs::path file = write_file("real", "x");
    // A path with an embedded NUL must be refused whole. If it were cut at the NUL, `real` would
    // open and its digest would fill the gap.
    EXPECT_EQ(refusal_of(utf8(file) + std::string(1, '\0')), empty_refusal);
    EXPECT_EQ(refusal_of(utf8(file) + std::string(1, '\0') + "tail"), empty_refusal);
}

TEST_F(Verification, ARelativePathIsResolvedAgainstTheCurrentDirectory) {
    const fs::path previous = fs::current_path();
    write_file("relative", patterned(65));
    fs::current_path(dir_);
    const std::string text = refusal_of("relative");
    // Restored before checking so the process does not stay inside `dir_`, which TearDown removes.
    fs::current_path(previous);
    // The 64 characters after the prefix are the computed digest, which for 65 patterned bytes
    // must equal digest_cases[3].
    EXPECT_EQ(text.substr(refusal_prefix.size(), 64), digest_cases[3].sha256);
}

TEST_F(Verification, APathLongerThanTheLegacyLimitIsOpened) {
    const fs::path deep = make_long_directory();
    if (deep.empty()) GTEST_SKIP() << "cannot make a long directory here";
    const fs::path path = write_file(deep / "long", patterned(64));
    // Confirms the file's path really is over 248 bytes before trusting the open.
    ASSERT_GT(utf8(path).size(), 248u);
    std::optional<UniqueHandle> file = platform::open_for_verification(utf8(path));
    ASSERT_TRUE(file);
    EXPECT_EQ(hub::file_digest_hex(*file), digest_cases[2].sha256);
}

TEST(VerificationOfTheFixtureCore, IsAcceptedWhenItIsTheApprovedCore) {
    std::optional<UniqueHandle> core = platform::open_for_verification(NIMBREL_FIXTURE_CORE);
    ASSERT_TRUE(core) << "run from the fixture core's directory";
    // A build approving a different digest skips instead of failing, so only a matching core
    // reaches full verification.
    if (hub::file_digest_hex(*core) != hub::expected_core_digest())
        GTEST_SKIP() << "this build approves another core";
    auto outcome = hub::verify_core_executable(NIMBREL_FIXTURE_CORE);
    // Acceptance is the UniqueHandle alternative, and it must hold an open handle.
    ASSERT_TRUE(std::holds_alternative<UniqueHandle>(outcome));
    EXPECT_TRUE(std::get<UniqueHandle>(outcome).valid());
}

#ifdef _WIN32
TEST_F(Verification, TheHeldFileCannotBeChangedRenamedOrDeleted) {
    const fs::path path = write_file("held", "content");
    {
        std::optional<UniqueHandle> held = platform::open_for_verification(utf8(path));
        ASSERT_TRUE(held);
        // Writing fails with a sharing violation even while offering every share mode, so the
        // verification handle does not share write access.
        EXPECT_EQ(open_error(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE),
                  DWORD{ERROR_SHARING_VIOLATION});
        // Rename and delete fail too, so it does not share delete access either.
        EXPECT_FALSE(MoveFileExW(path.c_str(), (dir_ / "renamed").c_str(), 0));
        EXPECT_FALSE(DeleteFileW(path.c_str()));
        // Others may still read it.
        EXPECT_EQ(open_error(path, GENERIC_READ, FILE_SHARE_READ), DWORD{0});
    }
    // Once the scope closes the held handle, an exclusive write open, a rename and a delete all
    // succeed.
    EXPECT_EQ(open_error(path, GENERIC_WRITE, 0), DWORD{0});
    EXPECT_TRUE(MoveFileExW(path.c_str(), (dir_ / "renamed").c_str(), 0));
    EXPECT_TRUE(DeleteFileW((dir_ / "renamed").c_str()));
}

TEST_F(Verification, ExtendedLengthAndForwardSlashPathsAreOpened) {
    const fs::path path = write_file("spelled", patterned(63));
    std::string forward = utf8(path);
    std::replace(forward.begin(), forward.end(), '\\', '/');
    std::vector<std::string> spellings = {R"(\\?\)" + utf8(path), forward};
    const fs::path deep = make_long_directory();
    // An extended-length spelling of a path over 300 bytes is added only when the long directory
    // could be made.
    if (!deep.empty()) spellings.push_back(R"(\\?\)" + utf8(write_file(deep / "spelled", patterned(63))));
    for (const std::string& spelling : spellings) {
        std::optional<UniqueHandle> file = platform::open_for_verification(spelling);
        ASSERT_TRUE(file) << spelling;
        // Every spelling names 63 patterned bytes, so each must give digest_cases[1].
        EXPECT_EQ(hub::file_digest_hex(*file), digest_cases[1].sha256) << spelling;
    }
}

TEST_F(Verification, AFileOpenForWritingElsewhereIsRefused) {
    const fs::path path = write_file("busy", "content");
    // The writer shares read and write but not delete.
    HANDLE writer = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    // A 202-byte refusal means nothing was hashed while the writer was open. After it closes, 266
    // bytes means the file was hashed and only mismatched.
    EXPECT_EQ(refusal_of(utf8(path)).size(), 202u);
    CloseHandle(writer);
    EXPECT_EQ(refusal_of(utf8(path)).size(), 266u);
}
#endif

// ---- Pipes -------------------------------------------------------------------

TEST(ReadPipe, ReturnsTheBytesThenTheEndOnceTheWriterHasClosed) {
    TestPipe pipe = make_pipe();
    write_all(pipe.write, "abc");
    // Closing the only write end is what lets the second read report end.
    pipe.write.reset();
    std::vector<std::byte> buffer(8192);
    platform::ReadResult first = platform::read_pipe(pipe.read, buffer);
    ASSERT_EQ(first.status, platform::ReadStatus::data);
    ASSERT_EQ(first.size, 3u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.data()), 3), "abc");
    EXPECT_EQ(platform::read_pipe(pipe.read, buffer).status, platform::ReadStatus::end);
}

TEST(ReadPipe, AnEmptyPipeWhoseWriterClosedIsAtItsEnd) {
    TestPipe pipe = make_pipe();
    // With nothing ever written, the first read must report end rather than data of size 0.
    pipe.write.reset();
    std::vector<std::byte> buffer(16);
    EXPECT_EQ(platform::read_pipe(pipe.read, buffer).status, platform::ReadStatus::end);
}

TEST(ReadPipe, BlocksUntilTheWriterWrites) {
    TestPipe pipe = make_pipe();
    std::thread writer([&] {
        // The delay lets the reader block in read_pipe before any bytes arrive.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        write_all(pipe.write, "late");
        pipe.write.reset();
    });
    std::vector<std::byte> buffer(8192);
    std::string got;
    // Data may arrive in pieces, so reads are appended until a non-data status, and only end is
    // accepted as that status.
    for (;;) {
        platform::ReadResult r = platform::read_pipe(pipe.read, buffer);
        if (r.status != platform::ReadStatus::data) {
            EXPECT_EQ(r.status, platform::ReadStatus::end);
            break;
        }
        got.append(reinterpret_cast<const char*>(buffer.data()), r.size);
    }
    writer.join();
    EXPECT_EQ(got, "late");
}

TEST(StartCapture, AppendsThePipesLinesToTheProcessLogRing) {
    TestPipe pipe = make_pipe();
    // The clock tick makes the marker unique, so it is found even if the shared log ring holds
    // lines from other tests.
    const std::string marker =
        "capture marker " + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
    // Capture owns the read end from here and is started before anything is written.
    hub::start_capture(std::move(pipe.read));
    write_all(pipe.write, marker + "\r\nsecond\n\xFF\nlast");
    pipe.write.reset();

    // The CR before the LF is dropped, the lone 0xFF byte becomes U+FFFD in UTF-8, and the
    // unterminated last line gains a line feed.
    const std::vector<std::string> expected = {marker + "\n", "second\n", "\xEF\xBF\xBD\n", "last\n"};
    std::vector<std::string> tail;
    // Polls up to 500 times at 10 ms, about five seconds, for the marker followed by three more
    // entries. If they never appear, `tail` stays empty and the check fails.
    for (int i = 0; i < 500; ++i) {
        std::vector<std::string> entries = hub::log_snapshot();
        auto at = std::find(entries.begin(), entries.end(), marker + "\n");
        if (at != entries.end() && entries.end() - at >= 4) {
            tail.assign(at, at + 4);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(tail, expected);
}

}  // namespace
}  // namespace nimbrel
