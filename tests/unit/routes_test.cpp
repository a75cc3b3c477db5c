/*
 * Tests the hub's request routing. match_route judges method, target and Content-Type without side
 * effects and yields an accepted route, a request for the start body, or a rejection. run_route
 * then calls the core operation, route_request combines the two, and finish_start decodes the body
 * into StartParams before launching. MergedRejection picks one rejection across routes,
 * answer_rejection turns it into a response, and target_path reduces a target to its path.
 * FakeCore records calls, so each case can assert which operation ran and how often.
 */
#include "service/hub/routes.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace nimbrel::hub {
namespace {

using Kind = RouteRejection::Kind;

// The ping route answers with the digest from CoreOperations, so a ping body equal to this proves
// where the text came from.
constexpr std::string_view fake_digest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr std::string_view not_allowed = "HTTP method not allowed";
// These are the exact body texts the refusals must carry.
constexpr std::string_view unsupported = "The request's content-type is not supported";

// Operations that record what the routes asked of them.
struct FakeCore {
    // Every StartParams passed to start, in call order, so tests can check both the count and the
    // decoded fields.
    std::vector<StartParams> starts;
    int stops = 0;
    int log_reads = 0;
    // This is the text the start operation returns; finish_start sends it back as the 200 body.
    std::string start_reply;
    std::string log_text = "one\n\ntwo\n";

    // The lambdas capture this, so the FakeCore must outlive the returned operations. The entries
    // are positional: start, stop, log read, then digest.
    CoreOperations operations() {
        return {
            [this](StartParams params) {
                starts.push_back(params);
                return start_reply;
            },
            [this] { ++stops; },
            [this] {
                ++log_reads;
                return log_text;
            },
            fake_digest,
        };
    }
    // This is the total number of operation calls; zero proves a route answered without touching
    // the core.
    int calls() const { return static_cast<int>(starts.size()) + stops + log_reads; }
};

// The expected outcome of one route case; start_body means the route stopped to ask for a body.
enum class Expect { ping, stop, logs, start_body, refused_405, refused_415 };

struct RouteCase {
    std::string_view method;
    std::string_view target;
    std::optional<std::string_view> content_type;
    Expect expect;
};

// Runs one request through route_request with a fresh FakeCore, then checks status, content type,
// body and exact call counts for the expected outcome.
void check_case(const RouteCase& c) {
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.target) + " content-type " +
                 std::string(c.content_type.value_or("(none)")));
    FakeCore core;
    auto ops = core.operations();
    auto outcome = route_request({c.method, c.target, c.content_type}, ops);

    // A start request must return NeedsStartBody before any operation runs; the launch happens
    // only later, in finish_start.
    if (c.expect == Expect::start_body) {
        EXPECT_TRUE(std::holds_alternative<NeedsStartBody>(outcome));
        EXPECT_EQ(core.calls(), 0);
        return;
    }
    ASSERT_TRUE(std::holds_alternative<Response>(outcome));
    const Response& r = std::get<Response>(outcome);
    switch (c.expect) {
    case Expect::ping:
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.content_type, "text/plain; charset=utf-8");
        EXPECT_EQ(r.body, fake_digest);
        EXPECT_EQ(core.calls(), 0);
        break;
    case Expect::stop:
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.content_type, "text/plain; charset=utf-8");
        EXPECT_EQ(r.body, "");
        EXPECT_EQ(core.stops, 1);
        EXPECT_EQ(core.calls(), 1);
        break;
    case Expect::logs:
        EXPECT_EQ(r.status, 200);
        // Logs come back as text/plain without a charset, unlike every other response checked
        // here.
        EXPECT_EQ(r.content_type, "text/plain");
        EXPECT_EQ(r.body, core.log_text);
        EXPECT_EQ(core.log_reads, 1);
        EXPECT_EQ(core.calls(), 1);
        break;
    case Expect::refused_405:
        EXPECT_EQ(r.status, 405);
        EXPECT_EQ(r.content_type, "text/plain; charset=utf-8");
        EXPECT_EQ(r.body, not_allowed);
        EXPECT_EQ(core.calls(), 0);
        break;
    case Expect::refused_415:
        EXPECT_EQ(r.status, 415);
        EXPECT_EQ(r.content_type, "text/plain; charset=utf-8");
        EXPECT_EQ(r.body, unsupported);
        EXPECT_EQ(core.calls(), 0);
        break;
    // This case is handled above and listed only so the switch covers every enumerator.
    case Expect::start_body:
        break;
    }
}

TEST(Routes, AcceptedRoutesMatchTheirFirstSegmentOnly) {
    // Only the first path segment is compared, so a trailing slash, extra segments or any query
    // still match. The Content-Type is ignored for routes other than start.
    const RouteCase cases[] = {
        {"GET", "/ping", {}, Expect::ping},
        {"GET", "/ping/", {}, Expect::ping},
        {"GET", "/ping/anything/else", {}, Expect::ping},
        {"GET", "/ping?x=1", {}, Expect::ping},
        {"GET", "/ping?", {}, Expect::ping},
        {"GET", "/ping/?x=/logs", {}, Expect::ping},
        {"GET", "ping", {}, Expect::ping},  // no leading "/": matching starts at 0
        {"GET", "ping/x", {}, Expect::ping},
        {"GET", "http://127.0.0.1:47890/ping?x", {}, Expect::ping},  // absolute form
        {"POST", "/stop", {}, Expect::stop},
        {"POST", "/stop/now", {}, Expect::stop},
        {"POST", "/stop", "text/html", Expect::stop},  // only start reads a Content-Type
        {"POST", "/stop?reason=x", {}, Expect::stop},
        {"GET", "/logs", {}, Expect::logs},
        {"GET", "/logs/", {}, Expect::logs},
        {"GET", "/logs?tail=5", {}, Expect::logs},
        {"GET", "/logs/ping", {}, Expect::logs},
        {"GET", "/ping", "text/html", Expect::ping},
    };
    for (const auto& c : cases) check_case(c);
}

TEST(Routes, EveryRefusalWithoutAStartBodyIs405NeverA404) {
    // Unknown paths and known paths with the wrong method both yield 405 with the same body.
    // Matching is exact and case-sensitive: there is no percent-decoding and no collapsing of
    // leading slashes, and the query is cut off before matching.
    const RouteCase cases[] = {
        // Paths that name no route.
        {"GET", "/", {}, Expect::refused_405},
        {"GET", "", {}, Expect::refused_405},
        {"GET", "/other", {}, Expect::refused_405},
        {"GET", "/PING", {}, Expect::refused_405},
        {"GET", "/Ping", {}, Expect::refused_405},
        {"GET", "/pingx", {}, Expect::refused_405},
        {"GET", "/pin", {}, Expect::refused_405},
        {"GET", "//ping", {}, Expect::refused_405},
        {"GET", "/p%69ng", {}, Expect::refused_405},
        {"GET", "/%70ing", {}, Expect::refused_405},
        {"GET", "/?/ping", {}, Expect::refused_405},  // the query never matches
        {"GET", "/x/ping", {}, Expect::refused_405},
        {"GET", "*", {}, Expect::refused_405},
        {"GET", "http://127.0.0.1:47890", {}, Expect::refused_405},
        // Known paths with the wrong method; methods compare case-sensitively.
        {"POST", "/ping", {}, Expect::refused_405},
        {"GET", "/start", {}, Expect::refused_405},
        {"GET", "/stop", {}, Expect::refused_405},
        {"POST", "/logs", {}, Expect::refused_405},
        {"HEAD", "/ping", {}, Expect::refused_405},
        {"HEAD", "/logs", {}, Expect::refused_405},
        {"OPTIONS", "/start", {}, Expect::refused_405},
        {"PUT", "/logs", {}, Expect::refused_405},
        {"DELETE", "/stop", {}, Expect::refused_405},
        {"get", "/ping", {}, Expect::refused_405},
        {"post", "/stop", {}, Expect::refused_405},
        {"Post", "/start", {}, Expect::refused_405},
        {"PATCH", "/start", "application/json", Expect::refused_405},
        // POST to paths that no POST route has.
        {"POST", "/startx", {}, Expect::refused_405},
        {"POST", "/STOP", {}, Expect::refused_405},
        {"POST", "/", "text/html", Expect::refused_405},
        {"POST", "//start", {}, Expect::refused_405},
    };
    for (const auto& c : cases) check_case(c);
}

TEST(Routes, StartChecksContentTypeBeforeAskingForTheBody) {
    // A missing Content-Type, or application/json in any letter case and with parameters, leads to
    // the body step. Other types, an empty value, or a space before the semicolon give 415 without
    // asking for the body.
    const RouteCase cases[] = {
        {"POST", "/start", {}, Expect::start_body},
        {"POST", "/start", "application/json", Expect::start_body},
        {"POST", "/start", "Application/JSON; charset=latin1", Expect::start_body},
        {"POST", "/start/", {}, Expect::start_body},
        {"POST", "/start/more?x=1", {}, Expect::start_body},
        {"POST", "start", {}, Expect::start_body},
        {"POST", "/start", "text/html", Expect::refused_415},
        {"POST", "/start", "text/plain", Expect::refused_415},
        {"POST", "/start", "application/x-www-form-urlencoded", Expect::refused_415},
        {"POST", "/start?x", "", Expect::refused_415},
        {"POST", "/start/x", "application/json ; charset=utf-8", Expect::refused_415},
    };
    for (const auto& c : cases) check_case(c);
}

TEST(Routes, MatchRouteCallsNoOperationUntilRunRoute) {
    FakeCore core;
    auto ops = core.operations();
    // match_route takes no operations at all, so it cannot run one; stop and log calls happen only
    // in run_route.
    auto matched = match_route({"POST", "/stop", std::nullopt});
    ASSERT_TRUE(std::holds_alternative<AcceptedRoute>(matched));
    EXPECT_EQ(core.stops, 0);
    Response r = run_route(std::get<AcceptedRoute>(matched), ops);
    EXPECT_EQ(core.stops, 1);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "");

    matched = match_route({"GET", "/logs", std::nullopt});
    ASSERT_TRUE(std::holds_alternative<AcceptedRoute>(matched));
    EXPECT_EQ(core.log_reads, 0);
    EXPECT_EQ(run_route(std::get<AcceptedRoute>(matched), ops).content_type, "text/plain");
    EXPECT_EQ(core.log_reads, 1);

    // Start never becomes an AcceptedRoute from the match alone.
    EXPECT_TRUE(std::holds_alternative<NeedsStartBody>(match_route({"POST", "/start", std::nullopt})));
}

// ---------------------------------------------------------------------------
// The body half of the start route

TEST(FinishStart, HandsDecodedParamsToTheStartOperationAndRepliesWithItsText) {
    struct Case {
        std::string body;
        std::string operation_reply;
        StartParams expected;
    };
    // An object with fields in any order and a two-element array both decode to path and arg. The
    // operation's reply, empty or not, becomes the body unchanged.
    const Case cases[] = {
        {R"({"path":"C:\\core.exe","arg":"-d"})", "", {"C:\\core.exe", "-d"}},
        {R"(["/bin/core","lines:3"])", "the refusal text", {"/bin/core", "lines:3"}},
        {R"({"arg":"","path":""})", "launch failed (os error 2)", {"", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        FakeCore core;
        core.start_reply = c.operation_reply;
        Response r = finish_start(BodyRead{c.body}, core.operations());
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.content_type, "text/plain; charset=utf-8");
        EXPECT_EQ(r.body, c.operation_reply);
        ASSERT_EQ(core.starts.size(), 1u);
        EXPECT_EQ(core.starts[0].path, c.expected.path);
        EXPECT_EQ(core.starts[0].arg, c.expected.arg);
        EXPECT_EQ(core.stops + core.log_reads, 0);
    }
}

TEST(FinishStart, BodyRefusalsAre400AndLaunchNothing) {
    struct Case {
        std::variant<BodyRead, BodyReadFailed> body;
        std::string expected;
    };
    // Decode errors name the cause with a line and column, and read failures get their own prefix.
    // None of these reaches the start operation.
    const Case cases[] = {
        {BodyRead{R"({"path":"C:\\core.exe"})"},
         "Request body deserialize error: missing field `arg` at line 1 column 23"},
        {BodyRead{""}, "Request body deserialize error: EOF while parsing a value at line 1 column 0"},
        {BodyRead{"7"}, "Request body deserialize error: invalid type: integer `7`, expected struct "
                        "StartParams at line 1 column 1"},
        {BodyReadFailed{"bad chunk"}, "Request body read error: bad chunk"},
        {BodyReadFailed{std::string(body_too_large_cause)},
         "Request body read error: request body exceeds 1048576 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        FakeCore core;
        Response r = finish_start(c.body, core.operations());
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.content_type, "text/plain; charset=utf-8");
        EXPECT_EQ(r.body, c.expected);
        EXPECT_EQ(core.calls(), 0);
    }
}

// ---------------------------------------------------------------------------
// Merging and choosing rejections

RouteRejection rejection(Kind kind, int status, std::string body) { return {kind, status, std::move(body)}; }
// A 405 method mismatch whose body serves as a tag showing which route won.
RouteRejection method(std::string tag) { return rejection(Kind::method_mismatch, 405, std::move(tag)); }
// A path mismatch carries status 0 and no body, so it loses to any real rejection.
RouteRejection path() { return rejection(Kind::path_mismatch, 0, {}); }

TEST(MergedRejection, ChoosesNon405ThenHigherStatusThenLaterRoute) {
    struct Case {
        const char* name;
        std::vector<RouteRejection> in_route_order;
        Kind kind;
        std::string body;
    };
    // Any non-405 beats every 405, a higher status beats a lower one, equal statuses go to the
    // later route, and path mismatches never win against anything else. With nothing merged,
    // chosen() is an empty path mismatch.
    const Case cases[] = {
        {"nothing merged", {}, Kind::path_mismatch, ""},
        {"path mismatches only", {path(), path(), path()}, Kind::path_mismatch, ""},
        {"path mismatch drops out after", {method("a"), path()}, Kind::method_mismatch, "a"},
        {"path mismatch drops out before", {path(), method("b")}, Kind::method_mismatch, "b"},
        {"of two 405s the later", {method("a"), method("b")}, Kind::method_mismatch, "b"},
        {"of 405s around paths the last",
         {method("a"), path(), method("c"), path()},
         Kind::method_mismatch,
         "c"},
        {"non-405 over a later 405",
         {method("a"), rejection(Kind::unsupported_content_type, 415, "x"), path(), method("d")},
         Kind::unsupported_content_type,
         "x"},
        {"a lower non-405 still beats 405",
         {rejection(Kind::body_decode_failure, 400, "decode"), method("b")},
         Kind::body_decode_failure,
         "decode"},
        {"higher status over later",
         {rejection(Kind::unsupported_content_type, 415, "first"), rejection(Kind::body_read_failure, 400, "second")},
         Kind::unsupported_content_type,
         "first"},
        {"higher status when it comes later",
         {rejection(Kind::body_read_failure, 400, "first"), rejection(Kind::unsupported_content_type, 415, "second")},
         Kind::unsupported_content_type,
         "second"},
        {"equal status: the later route",
         {rejection(Kind::body_read_failure, 400, "first"), rejection(Kind::body_decode_failure, 400, "second")},
         Kind::body_decode_failure,
         "second"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MergedRejection merged;
        // Rejections are merged in route order, since ties go to the later route.
        for (const auto& r : c.in_route_order) merged.merge(r);
        EXPECT_EQ(merged.chosen().kind, c.kind);
        EXPECT_EQ(merged.chosen().body, c.body);
    }
}

TEST(MergedRejection, AnsweredWithItsStatusAndPlainTextNeverA404) {
    Response r = answer_rejection(rejection(Kind::unsupported_content_type, 415, "why"));
    EXPECT_EQ(r.status, 415);
    EXPECT_EQ(r.content_type, "text/plain; charset=utf-8");
    EXPECT_EQ(r.body, "why");

    // A lone path mismatch has status 0, and answer_rejection turns it into the standard 405
    // rather than a 404.
    Response lone_path = answer_rejection(path());
    EXPECT_EQ(lone_path.status, 405);
    EXPECT_EQ(lone_path.body, not_allowed);
}

TEST(TargetPath, DropsTheQueryAndTheAbsoluteFormsAuthority) {
    // Everything from the first '?' is dropped. A leading http scheme, in any letter case, has its
    // authority removed, and an empty path then becomes "/"; a scheme not at the start is left
    // alone.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"/ping?x=1", "/ping"},
        {"/a/b?c?d", "/a/b"},
        {"?x", ""},
        {"", ""},
        {"ping", "ping"},
        {"http://127.0.0.1:47890/logs?x", "/logs"},
        {"HTTP://localhost/stop/now", "/stop/now"},
        {"http://localhost", "/"},
        {"http://localhost?x=/ping", "/"},
        {"1http:/x", "1http:/x"},
        {"*", "*"},
    };
    for (const auto& [target, expected] : cases) EXPECT_EQ(target_path(target), expected) << target;
}

}  // namespace
}  // namespace nimbrel::hub
