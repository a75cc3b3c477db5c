// What a connection keeps between requests, measured over a real loopback
// connection: an idle keep-alive connection must not hold the body of the
// response it last sent (a logs reply can be a hundred lines of a mebibyte
// each, and every idle client would pin a copy).

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "service/hub/connection.hpp"
#include "service/hub/routes.hpp"

// ---- Live bytes in large blocks, over the whole test binary -----------------------
//
// Every replaceable form of operator new and delete is defined here. The
// unaligned forms carry the block's size in front of it; the aligned ones are
// never large here and are not counted. ThreadSanitizer links its own forms
// whole, so under it nothing is replaced and the test is skipped: it is about
// memory, which the other builds cover.

#if defined(__SANITIZE_THREAD__)
#define NIMBREL_COUNT_ALLOCATIONS 0
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define NIMBREL_COUNT_ALLOCATIONS 0
#endif
#endif
#ifndef NIMBREL_COUNT_ALLOCATIONS
#define NIMBREL_COUNT_ALLOCATIONS 1
#endif

namespace {

constexpr std::size_t large_block = 1024 * 1024;

std::atomic<std::size_t> live_large_bytes{0};

}  // namespace

#if NIMBREL_COUNT_ALLOCATIONS

namespace {

constexpr std::size_t header_size = alignof(std::max_align_t) > 16 ? alignof(std::max_align_t) : 16;

void* counted_new(std::size_t size) noexcept {
    void* block = std::malloc(size + header_size);
    if (!block) return nullptr;
    *static_cast<std::size_t*>(block) = size;
    if (size >= large_block) live_large_bytes.fetch_add(size);
    return static_cast<char*>(block) + header_size;
}

void counted_delete(void* p) noexcept {
    if (!p) return;
    void* block = static_cast<char*>(p) - header_size;
    const std::size_t size = *static_cast<std::size_t*>(block);
    if (size >= large_block) live_large_bytes.fetch_sub(size);
    std::free(block);
}

void* checked(void* p) {
    if (!p) throw std::bad_alloc();
    return p;
}

// The block from malloc sits just before the aligned pointer's slot.
void* aligned_new(std::size_t size, std::align_val_t alignment) noexcept {
    const std::size_t a = static_cast<std::size_t>(alignment);
    void* raw = std::malloc(size + a + sizeof(void*));
    if (!raw) return nullptr;
    const std::uintptr_t p = (reinterpret_cast<std::uintptr_t>(raw) + sizeof(void*) + a - 1) & ~(a - 1);
    reinterpret_cast<void**>(p)[-1] = raw;
    return reinterpret_cast<void*>(p);
}

void aligned_delete(void* p) noexcept {
    if (p) std::free(static_cast<void**>(p)[-1]);
}

}  // namespace

void* operator new(std::size_t n) { return checked(counted_new(n)); }
void* operator new[](std::size_t n) { return checked(counted_new(n)); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return counted_new(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return counted_new(n); }
void operator delete(void* p) noexcept { counted_delete(p); }
void operator delete[](void* p) noexcept { counted_delete(p); }
void operator delete(void* p, std::size_t) noexcept { counted_delete(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_delete(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { counted_delete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { counted_delete(p); }

void* operator new(std::size_t n, std::align_val_t a) { return checked(aligned_new(n, a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return checked(aligned_new(n, a)); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept { return aligned_new(n, a); }
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept { return aligned_new(n, a); }
void operator delete(void* p, std::align_val_t) noexcept { aligned_delete(p); }
void operator delete[](void* p, std::align_val_t) noexcept { aligned_delete(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { aligned_delete(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { aligned_delete(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { aligned_delete(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { aligned_delete(p); }

#endif  // NIMBREL_COUNT_ALLOCATIONS

namespace {

namespace net = boost::asio;
using net::ip::tcp;

constexpr std::size_t logs_size = 8 * large_block;

// The live large bytes while the logs reply exists, before it is sent.
std::atomic<std::size_t> live_while_replying{0};

const nimbrel::hub::CoreOperations& big_logs_operations() {
    static const nimbrel::hub::CoreOperations ops{
        [](nimbrel::hub::StartParams) { return std::string(); },
        [] {},
        [] {
            std::string logs(logs_size, 'x');
            live_while_replying = live_large_bytes.load();
            return logs;
        },
        "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
    };
    return ops;
}

// Reads one response and drops it as it comes, so that the client's side
// holds no large block; returns its body length.
std::size_t read_and_drop_response(tcp::socket& client) {
    std::array<char, 64 * 1024> chunk{};
    std::string head;
    std::size_t body_seen = 0;
    for (;;) {
        const std::size_t n = client.read_some(net::buffer(chunk));
        head.append(chunk.data(), n);
        if (auto end = head.find("\r\n\r\n"); end != std::string::npos) {
            body_seen = head.size() - (end + 4);
            head.resize(end);
            break;
        }
    }
    const auto at = head.find("content-length: ");
    EXPECT_NE(at, std::string::npos) << head;
    const std::size_t length = std::stoul(head.substr(at + 16));
    while (body_seen < length) body_seen += client.read_some(net::buffer(chunk));
    return length;
}

// Liveness bound for the session's completion handler, which runs on the
// server's thread right after its last write; never a measure of speed.
bool eventually(auto condition) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

TEST(ConnectionMemory, IdleKeepAliveConnectionHoldsNoCopyOfItsLastBody) {
    if (!NIMBREL_COUNT_ALLOCATIONS) GTEST_SKIP() << "allocations are not counted under ThreadSanitizer";
    net::io_context server_context{1};
    auto work = net::make_work_guard(server_context);
    std::thread server_thread([&] { server_context.run(); });

    net::io_context client_context{1};
    tcp::acceptor acceptor(client_context, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    tcp::socket client(client_context);
    client.connect(acceptor.local_endpoint());
    tcp::socket accepted(server_context);
    acceptor.accept(accepted);
    nimbrel::hub::serve_connection(std::move(accepted), server_context.get_executor(), big_logs_operations());

    const std::size_t before = live_large_bytes.load();
    net::write(client, net::buffer(std::string("GET /logs HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")));
    EXPECT_EQ(read_and_drop_response(client), logs_size);
    // The measure sees the body while it exists, or it proves nothing.
    EXPECT_GE(live_while_replying.load(), before + logs_size);

    EXPECT_TRUE(eventually([&] { return live_large_bytes.load() <= before; }))
        << "an idle keep-alive connection holds " << live_large_bytes.load() - before << " bytes";

    // Still a working keep-alive connection.
    net::write(client, net::buffer(std::string("GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")));
    EXPECT_EQ(read_and_drop_response(client), 64u);

    client.close();
    work.reset();
    server_thread.join();
}

}  // namespace
