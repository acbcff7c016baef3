// fetch() against peers that misbehave on purpose: every reply is bounded in size, in time and
// in what it may make the request carry.
#include "kolmir/http_fetch.h"

#include <gtest/gtest.h>

#include <atomic>

#include "kolmir/hostile_peer.h"
#include "kolmir/test_support.h"
#include "kolmir/text.h"

namespace kolmir {
namespace {

using namespace std::chrono_literals;
using testing::HostilePeer;
using Connection = HostilePeer::Connection;
using Clock = std::chrono::steady_clock;

constexpr std::size_t MiB = 1024 * 1024;

// Sends `total` bytes of filler (or until the client leaves).
void send_filler(Connection& c, std::size_t total) {
    const std::string block(64 * 1024, 'x');
    for (std::size_t sent = 0; sent < total; sent += block.size()) {
        if (!c.send(std::string_view(block).substr(0, std::min(block.size(), total - sent))))
            return;
    }
}

struct Outcome {
    std::optional<FetchError::Kind> error;  // none: a reply came
    std::string message;
    FetchReply reply;
    std::chrono::milliseconds elapsed{0};
    std::size_t peak_growth = 0;  // bytes of resident memory the call added at its peak
};

Outcome run(const FetchRequest& request) {
    Outcome out;
    testing::reset_peak_resident();
    const std::size_t before = testing::peak_resident_bytes();
    const auto start = Clock::now();
    try {
        out.reply = fetch(request);
    } catch (const FetchError& e) {
        out.error = e.kind();
        out.message = e.what();
    }
    out.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    const std::size_t after = testing::peak_resident_bytes();
    out.peak_growth = after > before ? after - before : 0;
    return out;
}

TEST(Fetch, RepliesBeyondTheCapEndAsTooLargeWithoutGrowingMemory) {
    struct Case {
        const char* name;
        HostilePeer::Reply reply;
        std::string message;
    };
    const Case cases[] = {
        {"200 MB announced by Content-Length",
         [](const auto&, Connection& c) {
             c.send(
                 "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                 "Content-Length: 200000000\r\n\r\n");
             send_filler(c, 200'000'000);
         },
         "reply too large (over 4194304 bytes)"},
        {"200 MB until the connection closes",
         [](const auto&, Connection& c) {
             c.send(
                 "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n");
             send_filler(c, 200'000'000);
         },
         "reply too large (over 4194304 bytes)"},
        {"endless chunked reply",
         [](const auto&, Connection& c) {
             c.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
             const std::string chunk = "10000\r\n" + std::string(0x10000, 'y') + "\r\n";
             while (c.send(chunk)) {
             }
         },
         "reply too large (over 4194304 bytes)"},
        {"endless header lines",
         [](const auto&, Connection& c) {
             c.send("HTTP/1.1 200 OK\r\n");
             const std::string line = "X-Filler: " + std::string(1000, 'h') + "\r\n";
             while (c.send(line)) {
             }
         },
         "reply header too large (over 65536 bytes)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HostilePeer peer(c.reply);
        const Outcome out = run({.url = peer.url() + "/entities"});
        EXPECT_EQ(out.error, FetchError::Kind::too_large) << out.message;
        EXPECT_EQ(out.message, c.message);
        // Unbounded, these cost hundreds of megabytes (or grow until the deadline).
        EXPECT_LT(out.peak_growth, 64 * MiB);
    }
}

TEST(Fetch, RepliesUpToTheCapArriveWhole) {
    HostilePeer peer([](const auto&, Connection& c) {
        c.send(HostilePeer::answer(200, "application/json", std::string(4 * MiB, '7')));
    });
    const Outcome out = run({.url = peer.url()});
    ASSERT_FALSE(out.error) << out.message;
    EXPECT_EQ(out.reply.status, 200);
    EXPECT_EQ(out.reply.body.size(), 4 * MiB);
    EXPECT_EQ(out.reply.content_type, "application/json");
}

TEST(Fetch, TheDeadlineBoundsTheWholeRequestAndTheStallBoundAnyPause) {
    struct Case {
        const char* name;
        HostilePeer::Reply reply;
        std::chrono::milliseconds deadline;  // zero: none
        std::chrono::seconds stall;
    };
    const Case cases[] = {
        // Two bytes a second never looks stalled; without a deadline this takes 10 s.
        {"dripped at two bytes a second",
         [](const auto&, Connection& c) {
             c.send("HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n");
             for (int i = 0; i < 10 && c.pause(1s); ++i)
                 c.send("[]");
         },
         1000ms, 20s},
        {"silent after the request", [](const auto&, Connection& c) { c.hold(); }, 1000ms, 20s},
        {"header, then silence",
         [](const auto&, Connection& c) {
             c.send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n12345");
             c.hold();
         },
         0ms, 1s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HostilePeer peer(c.reply);
        const Outcome out = run({.method = "POST",
                                 .url = peer.url() + "/ingest",
                                 .body = "{}",
                                 .deadline = c.deadline,
                                 .stall_timeout = c.stall});
        EXPECT_EQ(out.error, FetchError::Kind::transport);
        EXPECT_EQ(out.message.rfind("Timeout was reached", 0), 0u) << out.message;
        // Generous: the bound is one second; the faults would hold the call 10 s or forever.
        EXPECT_LT(out.elapsed, 4s);
        peer.release();
    }
}

TEST(Fetch, NothingThatCouldBreakTheRequestFramingIsSent) {
    HostilePeer peer(
        [](const auto&, Connection& c) { c.send(HostilePeer::answer(200, "text/plain", "ok")); });
    struct Case {
        const char* name;
        FetchRequest request;
    };
    const Case cases[] = {
        {"header value with CR LF",
         {.url = peer.url(), .headers = {{"Authorization", "Bearer T-1\r\nX-Injected: yes"}}}},
        {"header value with a bare LF", {.url = peer.url(), .headers = {{"X-A", "a\nb"}}}},
        {"header name with a colon", {.url = peer.url(), .headers = {{"X-A: b\r\nX-B", "c"}}}},
        {"method with a request line inside",
         {.method = "GET / HTTP/1.1\r\nX-Injected: yes\r\n\r\nGET", .url = peer.url()}},
        {"user agent with CR LF", {.url = peer.url(), .user_agent = "kolmir\r\nX-Injected: yes"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome out = run(c.request);
        EXPECT_EQ(out.error, FetchError::Kind::bad_request) << out.message;
        EXPECT_TRUE(is_valid_utf8(out.message));
    }
    EXPECT_TRUE(peer.received().empty());
    // The same request with sound values goes out, headers and all.
    const Outcome ok = run({.url = peer.url(), .headers = {{"Authorization", "Bearer T-1"}}});
    ASSERT_FALSE(ok.error) << ok.message;
    ASSERT_EQ(peer.received().size(), 1u);
    EXPECT_NE(peer.received()[0].head.find("\r\nAuthorization: Bearer T-1"), std::string::npos);
}

TEST(Fetch, RedirectsAreFollowedOnlyWhenAskedAndOnlyToHttp) {
    std::atomic<int> hops{0};
    HostilePeer peer([&hops](const HostilePeer::Received& r, Connection& c) {
        if (r.target == "/start") {
            c.send("HTTP/1.1 302 Found\r\nLocation: /final\r\nContent-Length: 0\r\n\r\n");
        } else if (r.target == "/to-file") {
            c.send(
                "HTTP/1.1 302 Found\r\nLocation: file:///etc/passwd\r\nContent-Length: 0\r\n\r\n");
        } else {
            ++hops;
            c.send(HostilePeer::answer(200, "text/plain", "final"));
        }
    });
    const Outcome not_followed = run({.url = peer.url() + "/start"});
    ASSERT_FALSE(not_followed.error) << not_followed.message;
    EXPECT_EQ(not_followed.reply.status, 302);

    const Outcome followed = run({.url = peer.url() + "/start", .follow_redirects = true});
    ASSERT_FALSE(followed.error) << followed.message;
    EXPECT_EQ(followed.reply.status, 200);
    EXPECT_EQ(followed.reply.body, "final");

    const Outcome to_file = run({.url = peer.url() + "/to-file", .follow_redirects = true});
    EXPECT_EQ(to_file.error, FetchError::Kind::transport);
    EXPECT_EQ(hops, 1);
}

TEST(Fetch, ASinkTakesTheBodyPieceByPieceAndCanRefuseIt) {
    HostilePeer peer([](const auto&, Connection& c) {
        c.send(HostilePeer::answer(200, "application/octet-stream", std::string(MiB, 'z')));
    });
    std::size_t taken = 0;
    FetchRequest request{.url = peer.url()};
    request.sink = [&taken](std::string_view piece) {
        taken += piece.size();
        return true;
    };
    const Outcome out = run(request);
    ASSERT_FALSE(out.error) << out.message;
    EXPECT_EQ(taken, MiB);
    EXPECT_TRUE(out.reply.body.empty());
    EXPECT_EQ(out.reply.body_bytes, MiB);

    request.sink = [](std::string_view) { return false; };
    EXPECT_EQ(run(request).error, FetchError::Kind::aborted);
}

}  // namespace
}  // namespace kolmir
