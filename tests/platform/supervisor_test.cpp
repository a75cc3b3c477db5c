// Launching, stopping and supervising the core, against the real operating
// system, with the fixture core (tests/fixtures/core.cpp) as the core.
//
// The LogRing is shared by the whole test program, so each test looks for
// lines that carry a marker of its own rather than at positions.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "platform/platform.hpp"
#include "service/hub/command_line.hpp"
#include "service/hub/log_ring.hpp"
#include "service/hub/supervisor.hpp"
#include "service/hub/verify.hpp"

#ifdef _WIN32
#include <windows.h>
#include <tlhelp32.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace nimbrel {
namespace {

namespace fs = std::filesystem;
using platform::UniqueHandle;

// The fixture core's file name; the tests run in its directory.
const std::string fixture_core = NIMBREL_FIXTURE_CORE;

// ---- Processes, seen from outside the seam -----------------------------------

#ifdef _WIN32
HANDLE open_process(std::int64_t pid, DWORD access) {
    return OpenProcess(access, FALSE, static_cast<DWORD>(pid));
}

// Running: not ended. An ended process whose handles are all closed is gone.
bool running(std::int64_t pid) {
    HANDLE process = open_process(pid, SYNCHRONIZE);
    if (!process) return false;
    bool result = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    CloseHandle(process);
    return result;
}

void wait_until_ended(std::int64_t pid) {
    HANDLE process = open_process(pid, SYNCHRONIZE);
    if (!process) return;
    WaitForSingleObject(process, INFINITE);
    CloseHandle(process);
}

void kill_process(std::int64_t pid) {
    HANDLE process = open_process(pid, PROCESS_TERMINATE | SYNCHRONIZE);
    if (!process) return;
    TerminateProcess(process, 9);
    WaitForSingleObject(process, INFINITE);
    CloseHandle(process);
}

// Fixture cores that this test program started and that are still running.
std::set<std::int64_t> running_child_cores() {
    std::set<std::int64_t> pids;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return pids;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    const std::wstring core_name(fixture_core.begin(), fixture_core.end());
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
        if (entry.th32ParentProcessID == GetCurrentProcessId() &&
            _wcsicmp(entry.szExeFile, core_name.c_str()) == 0 && running(entry.th32ProcessID))
            pids.insert(entry.th32ProcessID);
    }
    CloseHandle(snapshot);
    return pids;
}
#else
// The state letter of /proc/PID/stat and the parent's pid, if it exists.
std::optional<std::pair<char, long>> process_state(long pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return std::nullopt;
    auto close = text.rfind(')');  // the command name may hold anything
    if (close == std::string::npos || close + 4 > text.size()) return std::nullopt;
    char state = text[close + 2];
    long parent = std::stol(text.substr(close + 4));
    return std::pair{state, parent};
}

// Running: neither gone nor a zombie waiting to be reaped.
bool running(std::int64_t pid) {
    auto state = process_state(static_cast<long>(pid));
    return state && state->first != 'Z' && state->first != 'X';
}

// Exists at all, reaped or not.
bool exists(std::int64_t pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0; }

void wait_until_ended(std::int64_t pid) {
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
    if (pidfd < 0) return;
    pollfd ended{pidfd, POLLIN, 0};
    while (::poll(&ended, 1, -1) < 0 && errno == EINTR) {
    }
    ::close(pidfd);
}

void kill_process(std::int64_t pid) {
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    // Reaped when it is a child of this program, else only waited for.
    if (::waitpid(static_cast<pid_t>(pid), nullptr, 0) < 0) wait_until_ended(pid);
}

std::set<std::int64_t> running_child_cores() {
    std::set<std::int64_t> pids;
    DIR* proc = ::opendir("/proc");
    if (!proc) return pids;
    while (dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        long pid = std::strtol(entry->d_name, &end, 10);
        if (*end != '\0' || pid <= 0) continue;
        auto state = process_state(pid);
        if (state && state->second == ::getpid() && running(pid)) pids.insert(pid);
    }
    ::closedir(proc);
    return pids;
}
#endif

// ---- The log ring and the fixture's lines --------------------------------------

std::string unique_marker(std::string_view what) {
    static std::atomic<int> serial{0};
#ifdef _WIN32
    const auto pid = GetCurrentProcessId();
#else
    const auto pid = ::getpid();
#endif
    return std::string(what) + "-" + std::to_string(pid) + "-" + std::to_string(++serial);
}

std::string hex(std::string_view bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::optional<std::size_t> position_in_log(const std::vector<std::string>& entries, const std::string& line,
                                           std::size_t from = 0) {
    for (std::size_t i = from; i < entries.size(); ++i)
        if (entries[i] == line + "\n") return i;
    return std::nullopt;
}

bool in_log(const std::string& line) { return position_in_log(hub::log_snapshot(), line).has_value(); }

// Waits until `done` holds. The deadline only keeps a broken build from
// hanging; nothing here measures how long anything took.
bool eventually(const std::function<bool()>& done) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

bool log_gets(const std::string& line) {
    return eventually([&] { return in_log(line); });
}

std::optional<std::int64_t> recorded_pid() {
    hub::CoreSlot& slot = hub::core_slot();
    std::lock_guard guard(slot.lock);
    if (!slot.core) return std::nullopt;
    return slot.core->pid;
}

std::string start(std::string arg, std::string path = fixture_core) {
    return hub::start_core({std::move(path), std::move(arg)});
}

// Every test leaves no core behind, whatever it asserted: a core that was
// lost track of would outlive the test program.
void end_every_child_core() {
    for (std::int64_t pid : running_child_cores()) kill_process(pid);
}

class Launch : public testing::Test {
protected:
    void TearDown() override { end_every_child_core(); }
};

class Supervisor : public testing::Test {
protected:
    void TearDown() override {
        hub::stop_core();
        end_every_child_core();
    }
};

// ---- Launch: the platform operation ---------------------------------------------

struct Launched {
    platform::LaunchedProcess process;
    std::string error;
};

Launched launch(const std::string& path, const std::string& arg) {
    std::optional<UniqueHandle> file = platform::open_for_verification(path);
    if (!file) return {{}, "cannot open " + path};
    const std::string command_line = hub::encode_command_line(path, arg);
    auto result = platform::launch_core(*file, {path, arg, command_line});
    if (auto* error = std::get_if<std::string>(&result)) return {{}, *error};
    return {std::get<platform::LaunchedProcess>(std::move(result)), {}};
}

// Everything the core writes to standard error until the pipe's end.
std::string read_to_end(const UniqueHandle& pipe) {
    std::string text;
    std::vector<std::byte> buffer(8192);
    for (;;) {
        platform::ReadResult read = platform::read_pipe(pipe, buffer);
        if (read.status != platform::ReadStatus::data) return text;
        text.append(reinterpret_cast<const char*>(buffer.data()), read.size);
    }
}

std::string read_first_line(const UniqueHandle& pipe) {
    std::string text;
    std::vector<std::byte> buffer(1);
    while (text.find('\n') == std::string::npos) {
        platform::ReadResult read = platform::read_pipe(pipe, buffer);
        if (read.status != platform::ReadStatus::data) break;
        text.append(reinterpret_cast<const char*>(buffer.data()), read.size);
    }
    return text;
}

std::string argv_echo(const std::vector<std::string>& args) {
    std::string text = "argc " + std::to_string(args.size()) + "\n";
    for (std::size_t i = 0; i < args.size(); ++i) text += "arg " + std::to_string(i) + " " + hex(args[i]) + "\n";
    return text;
}

TEST_F(Launch, TheArgumentReachesTheCoreUnchanged) {
    // The fixture runs `argv` and ignores the rest after `note:`, so each
    // tail below ends the one argument the core receives.
    const std::vector<std::string> tails = {
        "",
        " ",
        "two words",
        "a\\\"b",
        "a b\\\\",
        "\\\\",
        "\"",
        "\"\"",
        "tab\there",
        "x\\\\\\\"y z",
        "ends in one \\",
        "\\\\server\\share",
        "gr\xC3\xBC\xC3\x9F" "e \xE4\xB8\x96\xE7\x95\x8C",
    };
    for (const std::string& path : {fixture_core, fs::absolute(fixture_core).string()}) {
        for (const std::string& tail : tails) {
            const std::string arg = "argv,note:" + tail;
            SCOPED_TRACE(path + " | " + arg);
            Launched core = launch(path, arg);
            ASSERT_EQ(core.error, "");
            EXPECT_EQ(read_to_end(core.process.stderr_read), argv_echo({path, arg}));
            platform::terminate_and_wait(core.process.process);
        }
    }
}

TEST_F(Launch, AnEmptyArgumentArrivesAsOneEmptyArgument) {
    // Not a script: the demo core names the argument it was given.
    Launched core = launch(fixture_core, "");
    ASSERT_EQ(core.error, "");
    EXPECT_EQ(read_first_line(core.process.stderr_read), "core started with argument \n");
    platform::terminate_and_wait(core.process.process);
}

TEST_F(Launch, APathBeyondTheLegacyLengthIsLaunched) {
    // 252 characters: past the 248 that Windows takes without the
    // extended-length prefix, and short enough that the prefixed form stays
    // within what Wine can start.
    const fs::path dir = fs::absolute(fs::temp_directory_path()) / unique_marker("long");
    const std::string name = fs::path(fixture_core).filename().string();
    const std::size_t padding = 252 - (dir.string().size() + 2 + name.size());
    const fs::path copy = dir / std::string(padding, 'd') / name;
    ASSERT_EQ(copy.string().size(), 252u);
    fs::create_directories(copy.parent_path());
    fs::copy_file(fixture_core, copy);

    Launched core = launch(copy.string(), "argv");
    EXPECT_EQ(core.error, "");
    if (core.error.empty()) {
        EXPECT_EQ(read_to_end(core.process.stderr_read), argv_echo({copy.string(), "argv"}));
        platform::terminate_and_wait(core.process.process);
    }
    core = {};
    std::error_code ignored;
    fs::remove_all(dir, ignored);
}

TEST_F(Launch, AFileThatCannotBeExecutedGivesTheSystemMessage) {
    const fs::path dir = fs::temp_directory_path() / unique_marker("noexec");
    fs::create_directories(dir);
    struct Case {
        const char* name;
        fs::path file;
        bool copy_of_core;  // else a few bytes of text
        int mode;           // POSIX permissions
        platform::ErrorCode error;
    };
    std::vector<Case> cases;
#ifdef _WIN32
    cases.push_back({"not a program", dir / "garbage.exe", false, 0, ERROR_BAD_EXE_FORMAT});
#else
    cases.push_back({"not a program", dir / "garbage", false, 0755, ENOEXEC});
    cases.push_back({"no execute permission", dir / "core-copy", true, 0644, EACCES});
#endif
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.copy_of_core) {
            fs::copy_file(fixture_core, c.file);
        } else {
            std::ofstream(c.file, std::ios::binary) << "this is not a program\n";
        }
#ifndef _WIN32
        ASSERT_EQ(::chmod(c.file.c_str(), static_cast<mode_t>(c.mode)), 0);
#endif
        Launched core = launch(c.file.string(), "argv");
        EXPECT_EQ(core.error, platform::os_error_text(c.error));
        EXPECT_FALSE(core.process.process.valid());
        EXPECT_FALSE(core.process.stderr_read.valid());
    }
    fs::remove_all(dir);
}

TEST_F(Launch, TerminatingEndsTheCoreAndToleratesOneThatEnded) {
    struct Case {
        const char* script;
        bool ends_by_itself;
        unsigned long exit_code;  // as Windows reports it
    };
    for (const Case& c : {Case{"pid,sleep", false, 1}, Case{"pid,exit:5", true, 5}}) {
        SCOPED_TRACE(c.script);
        Launched core = launch(fixture_core, c.script);
        ASSERT_EQ(core.error, "");
        const std::int64_t pid = core.process.pid;
        EXPECT_EQ(read_first_line(core.process.stderr_read), "pid " + std::to_string(pid) + "\n");
        if (c.ends_by_itself) wait_until_ended(pid);
        platform::terminate_and_wait(core.process.process);
        EXPECT_FALSE(running(pid));
#ifdef _WIN32
        DWORD exit_code = 0;
        ASSERT_TRUE(GetExitCodeProcess(reinterpret_cast<HANDLE>(core.process.process.get()), &exit_code));
        EXPECT_EQ(exit_code, c.exit_code);
#else
        EXPECT_FALSE(exists(pid)) << "the core was not reaped";
#endif
    }
}

// A pipe whose write end any child would inherit unless told otherwise.
struct InheritablePipe {
    UniqueHandle read;
    UniqueHandle write;
};

InheritablePipe inheritable_pipe() {
#ifdef _WIN32
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    HANDLE read = nullptr, write = nullptr;
    if (!CreatePipe(&read, &write, &inheritable, 0)) return {};
    return {UniqueHandle(reinterpret_cast<UniqueHandle::Native>(read)),
            UniqueHandle(reinterpret_cast<UniqueHandle::Native>(write))};
#else
    int fds[2];
    if (::pipe(fds) != 0) return {};
    return {UniqueHandle(fds[0]), UniqueHandle(fds[1])};
#endif
}

// Whatever is left in the pipe once every writer has closed it.
std::string drain(const UniqueHandle& read) {
    std::string text;
    char buffer[256];
    for (;;) {
#ifdef _WIN32
        DWORD n = 0;
        if (!ReadFile(reinterpret_cast<HANDLE>(read.get()), buffer, sizeof buffer, &n, nullptr) || n == 0)
            return text;
#else
        ssize_t n = ::read(static_cast<int>(read.get()), buffer, sizeof buffer);
        if (n <= 0) return text;
#endif
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

// How the fixture's `fds` lists the standard handles a core gets from this
// program: the ones it has, and always the error pipe.
std::string expected_standard_handles() {
    std::string expected = "fds";
    for (int i : {0, 1, 2}) {
#ifdef _WIN32
        HANDLE handle = GetStdHandle(i == 0 ? STD_INPUT_HANDLE : STD_OUTPUT_HANDLE);
        const bool present = handle != nullptr && handle != INVALID_HANDLE_VALUE;
#else
        const bool present = ::fcntl(i, F_GETFD) >= 0;
#endif
        if (i == 2 || present) expected += " " + std::to_string(i);
    }
    return expected;
}

TEST_F(Launch, TheCoreInheritsItsStandardHandlesAndNothingElse) {
    InheritablePipe probe = inheritable_pipe();
    ASSERT_TRUE(probe.read.valid() && probe.write.valid());
    const std::string value = std::to_string(probe.write.get());

    Launched core = launch(fixture_core, "probe:" + value + ",fds");
    ASSERT_EQ(core.error, "");
    const std::string output = read_to_end(core.process.stderr_read);
    platform::terminate_and_wait(core.process.process);
    EXPECT_NE(output.find("probe " + value + " failed\n"), std::string::npos) << output;
    // On POSIX the list holds every descriptor: the verified file, the
    // status pipe and the probe all stay behind.
    EXPECT_NE(output.find(expected_standard_handles() + "\n"), std::string::npos) << output;
    probe.write.reset();
    EXPECT_EQ(drain(probe.read), "") << "the core wrote into a handle it should not have";
}

// While it lives, this program lacks some of its standard handles (0 input,
// 1 output, 2 error).
class WithoutStandardHandles {
public:
    explicit WithoutStandardHandles(std::vector<int> which) {
        for (int i : which) {
#ifdef _WIN32
            const DWORD id = i == 0 ? STD_INPUT_HANDLE : i == 1 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE;
            saved_.push_back({id, GetStdHandle(id)});
            SetStdHandle(id, i == 0 ? nullptr : INVALID_HANDLE_VALUE);
#else
            saved_.push_back({i, ::fcntl(i, F_DUPFD_CLOEXEC, 3)});
            ::close(i);
#endif
        }
    }
    // Whatever took the freed descriptors meanwhile must be closed by now.
    ~WithoutStandardHandles() {
        for (auto [id, saved] : saved_) {
#ifdef _WIN32
            SetStdHandle(id, saved);
#else
            if (saved < 0) continue;
            ::dup2(saved, id);
            ::close(saved);
#endif
        }
    }

private:
#ifdef _WIN32
    std::vector<std::pair<DWORD, HANDLE>> saved_;
#else
    std::vector<std::pair<int, int>> saved_;
#endif
};

TEST_F(Launch, WithoutStandardHandlesTheCoreStillGetsItsErrorPipe) {
    // On POSIX the launch's own descriptors (the verified file among them)
    // land where the standard ones were; none of them may reach the core,
    // nor be overwritten by its standard error.
    struct Case {
        std::vector<int> hidden;
        std::string expected;
    };
    for (const Case& c : {Case{{0, 1}, "fds 2\n"}, Case{{2}, expected_standard_handles() + "\n"}}) {
        SCOPED_TRACE(c.expected);
        std::string error, output;
        {
            WithoutStandardHandles hidden(c.hidden);
            Launched core = launch(fixture_core, "fds");
            error = core.error;
            if (error.empty()) {
                output = read_to_end(core.process.stderr_read);
                platform::terminate_and_wait(core.process.process);
            }
        }
        EXPECT_EQ(error, "");
        EXPECT_EQ(output, c.expected);
    }
}

#ifndef _WIN32
TEST_F(Launch, TheCoreStartsWithDefaultSignalHandlingAndNothingBlocked) {
    sigset_t usr1, previous_mask;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr1, &previous_mask), 0);
    struct sigaction ignore {}, previous_action {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGUSR2, &ignore, &previous_action), 0);

    Launched core = launch(fixture_core, "signals");
    ::sigaction(SIGUSR2, &previous_action, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
    ASSERT_EQ(core.error, "");
    EXPECT_EQ(read_to_end(core.process.stderr_read), "signals blocked=0 ignored=0\n");
    platform::terminate_and_wait(core.process.process);
}
#endif

// ---- Start and stop: the supervisor ------------------------------------------------

TEST_F(Supervisor, StartRecordsTheCoreAndCapturesItsStandardError) {
    // A tail that needs every quoting rule, so that on Windows the command
    // line built by the start operation is checked too.
    const std::string arg = "argv,pid,sleep,note:" + unique_marker("start") + " \"a\\\" b\\\\";
    ASSERT_EQ(start(arg), "");
    const std::optional<std::int64_t> pid = recorded_pid();
    ASSERT_TRUE(pid);
    EXPECT_TRUE(running(*pid));
    EXPECT_TRUE(log_gets("arg 1 " + hex(arg)));
    EXPECT_TRUE(log_gets("pid " + std::to_string(*pid)));
    {
        hub::CoreSlot& slot = hub::core_slot();
        std::lock_guard guard(slot.lock);
        ASSERT_TRUE(slot.core);
        // The read end went to the capture reader; the record never holds it.
        EXPECT_FALSE(slot.core->stderr_pipe);
        EXPECT_FALSE(slot.core->stdin_pipe);
        EXPECT_FALSE(slot.core->stdout_pipe);
    }

    EXPECT_EQ(hub::stop_core(), "");
    EXPECT_FALSE(recorded_pid());
    EXPECT_FALSE(running(*pid));
}

TEST_F(Supervisor, DiscardingARecordLeavesTheCoreRunning) {
    ASSERT_EQ(start("pid,sleep"), "");
    std::optional<hub::CoreProcess> taken;
    {
        hub::CoreSlot& slot = hub::core_slot();
        std::lock_guard guard(slot.lock);
        ASSERT_TRUE(slot.core);
        taken.swap(slot.core);
    }
    const std::int64_t pid = taken->pid;
    taken.reset();
    EXPECT_TRUE(running(pid));
    kill_process(pid);
}

TEST_F(Supervisor, AStartEndsTheRunningCoreBeforeLaunchingTheNext) {
    ASSERT_EQ(start("sleep"), "");
    const std::optional<std::int64_t> first = recorded_pid();
    ASSERT_TRUE(first);

    // The new core looks for the old one as its first act.
    const std::string marker = unique_marker("second");
    ASSERT_EQ(start("alive:" + std::to_string(*first) + ",say:" + marker + ",sleep"), "");
    ASSERT_TRUE(log_gets(marker));
    EXPECT_TRUE(in_log("alive " + std::to_string(*first) + " no"));
    EXPECT_FALSE(in_log("alive " + std::to_string(*first) + " yes"));
    EXPECT_FALSE(running(*first));
    const std::optional<std::int64_t> second = recorded_pid();
    ASSERT_TRUE(second);
    EXPECT_NE(*second, *first);
    EXPECT_TRUE(running(*second));
}

TEST_F(Supervisor, ARefusedStartLeavesTheRunningCoreAlone) {
    ASSERT_EQ(start("sleep"), "");
    const std::optional<std::int64_t> pid = recorded_pid();
    ASSERT_TRUE(pid);

    const fs::path other = fs::temp_directory_path() / unique_marker("other");
    std::ofstream(other, std::ios::binary) << "some other program";
    const std::string prefix = "The SHA256 hash of the program requesting execution is: ";
    struct Case {
        std::string path;
        std::size_t reply_size;
    };
    for (const Case& c : {Case{other.string(), 266}, Case{(other / "missing").string(), 202}}) {
        SCOPED_TRACE(c.path);
        const std::string reply = start("sleep", c.path);
        EXPECT_TRUE(reply.starts_with(prefix)) << reply;
        EXPECT_EQ(reply.size(), c.reply_size);
        EXPECT_EQ(recorded_pid(), pid);
        EXPECT_TRUE(running(*pid));
    }
    fs::remove(other);
}

TEST_F(Supervisor, ANulInTheArgumentFailsTheLaunchAfterTheStop) {
    const std::string marker = unique_marker("before-nul");
    ASSERT_EQ(start("say:" + marker + ",sleep"), "");
    const std::optional<std::int64_t> pid = recorded_pid();
    ASSERT_TRUE(pid);
    ASSERT_TRUE(log_gets(marker));

    const std::string text = "nul byte found in provided data";
    EXPECT_EQ(start(std::string("say:a\0b", 7)), text);
    const std::vector<std::string> entries = hub::log_snapshot();
    const std::optional<std::size_t> at = position_in_log(entries, marker);
    ASSERT_TRUE(at);
    EXPECT_TRUE(position_in_log(entries, text, *at + 1)) << "no log entry after the marker";
    EXPECT_FALSE(recorded_pid());
    EXPECT_FALSE(running(*pid));
}

#ifndef _WIN32
TEST_F(Supervisor, ALaunchFailureIsTheReplyAndALogLine) {
    // Same bytes as the approved core, so it is verified, but not executable.
    const fs::path dir = fs::temp_directory_path() / unique_marker("failing");
    fs::create_directories(dir);
    const fs::path copy = dir / "core";
    fs::copy_file(fixture_core, copy);
    ASSERT_EQ(::chmod(copy.c_str(), 0644), 0);

    const std::string marker = unique_marker("before-failure");
    ASSERT_EQ(start("say:" + marker + ",sleep"), "");
    const std::optional<std::int64_t> pid = recorded_pid();
    ASSERT_TRUE(log_gets(marker));

    const std::string text = platform::os_error_text(EACCES);
    EXPECT_EQ(start("sleep", copy.string()), text);
    const std::vector<std::string> entries = hub::log_snapshot();
    const std::optional<std::size_t> at = position_in_log(entries, marker);
    ASSERT_TRUE(at);
    EXPECT_TRUE(position_in_log(entries, text, *at + 1));
    EXPECT_FALSE(recorded_pid());
    EXPECT_FALSE(running(*pid));
    fs::remove_all(dir);
}
#endif

TEST_F(Supervisor, StopWithNothingRecordedReturnsAtOnce) {
    EXPECT_EQ(hub::stop_core(), "");
    EXPECT_EQ(hub::stop_core(), "");
    EXPECT_FALSE(recorded_pid());
}

TEST_F(Supervisor, StopAfterTheCoreEndedByItself) {
    ASSERT_EQ(start("exit:3"), "");
    const std::optional<std::int64_t> pid = recorded_pid();
    ASSERT_TRUE(pid);
    wait_until_ended(*pid);
    EXPECT_EQ(recorded_pid(), pid) << "a core that ended stays recorded until a stop";
#ifndef _WIN32
    EXPECT_TRUE(exists(*pid));  // not reaped yet
#endif
    EXPECT_EQ(hub::stop_core(), "");
    EXPECT_FALSE(recorded_pid());
#ifndef _WIN32
    EXPECT_FALSE(exists(*pid)) << "the stop did not reap the core";
#endif
}

TEST_F(Supervisor, AGrandchildKeepsTheCaptureGoingAfterTheCoreHasGone) {
#ifndef _WIN32
    // The orphaned grandchild comes to this program, which can reap it.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
#endif
    const std::string marker = unique_marker("grandchild");
    const fs::path go = fs::temp_directory_path() / (marker + "-go");
    // The core starts a copy of itself that shares its standard error and
    // then ends; the copy writes once at once and once when told to.
    ASSERT_EQ(start("spawn:pid:" + marker + ",say:" + marker + "-early,await:" + go.string() + ",say:" + marker +
                    "-late"),
              "");
    ASSERT_TRUE(log_gets(marker + "-early"));
    std::optional<std::int64_t> grandchild;
    for (const std::string& entry : hub::log_snapshot())
        if (entry.starts_with("pid ") && entry.ends_with(" " + marker + "\n")) grandchild = std::stoll(entry.substr(4));
    ASSERT_TRUE(grandchild);
    EXPECT_EQ(hub::stop_core(), "");
    EXPECT_TRUE(running(*grandchild));

    // A new core and its own capture run meanwhile.
    const std::string next = unique_marker("next");
    ASSERT_EQ(start("say:" + next + ",sleep"), "");
    ASSERT_TRUE(log_gets(next));

    std::ofstream(go) << "go";
    EXPECT_TRUE(log_gets(marker + "-late"));
    kill_process(*grandchild);
    fs::remove(go);
#ifndef _WIN32
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
#endif
}

TEST_F(Supervisor, ManyStartsAndStopsAtOnceLeaveAtMostTheRecordedCore) {
    constexpr int starters = 6, stoppers = 2, rounds = 4;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < starters; ++t) {
        threads.emplace_back([&failures] {
            for (int i = 0; i < rounds; ++i)
                if (start("pid,sleep") != "") ++failures;
        });
    }
    for (int t = 0; t < stoppers; ++t) {
        threads.emplace_back([&failures] {
            for (int i = 0; i < rounds; ++i)
                if (hub::stop_core() != "") ++failures;
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failures, 0);

    // Whatever the interleaving, the only core still running is the one
    // the slot records.
    std::set<std::int64_t> expected;
    if (std::optional<std::int64_t> recorded = recorded_pid()) expected.insert(*recorded);
    EXPECT_EQ(running_child_cores(), expected);
    hub::stop_core();
    EXPECT_EQ(running_child_cores(), std::set<std::int64_t>{});
}

}  // namespace
}  // namespace nimbrel
