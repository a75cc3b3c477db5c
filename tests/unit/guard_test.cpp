#include "service/hub/guard.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel::hub {
namespace {

constexpr std::string_view host_refused = "Request host is not allowed";
constexpr std::string_view origin_refused = "Cross-origin requests are not allowed";

TEST(LoopbackHost, OnlyTheThreeLoopbackNamesWithAnyPortOrNone) {
    // An empty port and port 0 both pass, while a port with a sign, a letter, a second colon or
    // userinfo does not.
    const std::string_view allowed[] = {
        "127.0.0.1", "127.0.0.1:47890", "localhost", "localhost:80", "LOCALHOST", "LocalHost:47890",
        "[::1]",     "[::1]:47890",     "localhost:", "127.0.0.1:0",
    };
    for (auto host : allowed) EXPECT_TRUE(is_loopback_host(host)) << host;

    // Suffix and prefix tricks, other loopback-looking addresses, unbracketed or unclosed IPv6 and
    // surrounding spaces are all refused, so matching is exact.
    const std::string_view refused[] = {
        "evil.example",
        "evil.example:47890",
        "127.0.0.1.evil.example",
        "localhost.evil.example",
        "localhost.",
        "evil-localhost",
        "127.0.0.2",
        "127.1",
        "0.0.0.0",
        "[::2]",
        "[::1",
        "::1",
        "[::1]x",
        "[::ffff:127.0.0.1]",
        "localhost:80x",
        "localhost:-1",
        "localhost:47890@evil.example",
        "127.0.0.1 ",
        " localhost",
        "localhost:80:80",
    };
    for (auto host : refused) EXPECT_FALSE(is_loopback_host(host)) << host;
}

TEST(Guard, RefusesForeignHostsThenOriginsWithPlainText) {
    struct Case {
        std::vector<std::string_view> hosts;
        bool origin;
        std::optional<std::string_view> refusal;
    };
    // An absent or empty Host passes, and any foreign Host among several refuses. When the host is
    // foreign, the host refusal wins over the origin refusal.
    const Case cases[] = {
        {{}, false, std::nullopt},  // no Host at all
        {{""}, false, std::nullopt},
        {{"localhost:47890"}, false, std::nullopt},
        {{"127.0.0.1", "LOCALHOST"}, false, std::nullopt},
        {{"evil.example"}, false, host_refused},
        {{"localhost", "evil.example"}, false, host_refused},  // every Host counts
        {{"evil.example", "localhost"}, false, host_refused},
        {{}, true, origin_refused},
        {{"127.0.0.1:47890"}, true, origin_refused},
        {{"evil.example"}, true, host_refused},  // the host is judged first
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.hosts.size() << " hosts, origin " << c.origin);
        auto refused = guard_request({c.hosts, c.origin});
        // Presence is compared first, so the dereferences below run only when a refusal is
        // expected.
        ASSERT_EQ(refused.has_value(), c.refusal.has_value());
        if (!refused) continue;
        EXPECT_EQ(refused->status, 403);
        EXPECT_EQ(refused->content_type, "text/plain; charset=utf-8");
        EXPECT_EQ(refused->body, *c.refusal);
    }
}

TEST(Guard, AbsoluteFormTargetsNameTheirAuthority) {
    // Origin-form, asterisk and bare-word targets carry no authority; userinfo stays in the
    // authority, and any path or query is cut off.
    const std::pair<std::string_view, std::optional<std::string_view>> cases[] = {
        {"/ping", std::nullopt},
        {"ping", std::nullopt},
        {"*", std::nullopt},
        {"http://evil.example/ping", "evil.example"},
        {"http://127.0.0.1:47890", "127.0.0.1:47890"},
        {"http://localhost?x", "localhost"},
        {"http://user@localhost/ping", "user@localhost"},
    };
    for (const auto& [target, authority] : cases) EXPECT_EQ(target_authority(target), authority) << target;
}

}  // namespace
}  // namespace nimbrel::hub
