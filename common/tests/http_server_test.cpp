// The HTTP server against clients that send more than they should: chunked requests whose
// framing never ends, and answers that would carry outside text into a header.
#include "kolmir/http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "kolmir/platform.h"
#include "kolmir/test_support.h"

namespace kolmir {
namespace {

using namespace std::chrono_literals;
constexpr std::size_t KiB = 1024;
constexpr std::size_t MiB = 1024 * KiB;

// A Server on a loopback port, its loop on a thread of its own. Answers every request with the
// size of the body it got and the trailer X-T, if any.
class ServerUnderTest {
  public:
    explicit ServerUnderTest(http::ServerOptions options,
                             std::vector<std::pair<std::string, std::string>> extra_headers = {}) {
        options.port = 0;
        auto dispatcher =
            [extra_headers](http::Request& request) -> boost::asio::awaitable<http::Response> {
            Json body = Json::object();
            body["bytes"] = request.body.size();
            body["trailer"] = request.header("X-T");
            http::Response res = http::Response::json(200, body);
            res.headers = extra_headers;
            co_return res;
        };
        server_ = std::make_unique<http::Server>(loop_, options, dispatcher);
        server_->listen();
        server_->start();
        thread_ = std::thread([this] { loop_.run(); });
    }
    ~ServerUnderTest() {
        boost::asio::post(loop_, [this] {
            server_->stop();
            loop_.stop();
        });
        thread_.join();
    }
    std::uint16_t port() const { return server_->port(); }

  private:
    boost::asio::io_context loop_;
    std::unique_ptr<http::Server> server_;
    std::thread thread_;
};

struct RawAnswer {
    unsigned status = 0;  // 0: no answer
    std::string head;
    std::string body;
};

// Sends `prefix`, then `filler` up to `repeats` times, then `suffix`, from a thread of its own
// (it stops when the server stops reading), while reading the first answer.
RawAnswer exchange(std::uint16_t port, const std::string& prefix, const std::string& filler,
                   std::size_t repeats, const std::string& suffix = {}) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        ADD_FAILURE() << "cannot connect";
        return {};
    }
    timeval tv{20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

    std::atomic<bool> stop{false};
    std::thread writer([&] {
        const auto send_all = [&](const std::string& bytes) {
            std::size_t sent = 0;
            while (sent < bytes.size() && !stop) {
                const ssize_t n = platform::send_without_sigpipe(fd, bytes.data() + sent,
                                                                 bytes.size() - sent);
                if (n <= 0)
                    return false;
                sent += static_cast<std::size_t>(n);
            }
            return !stop;
        };
        if (!send_all(prefix))
            return;
        for (std::size_t i = 0; i < repeats; ++i) {
            if (!send_all(filler))
                return;
        }
        send_all(suffix);
    });

    RawAnswer answer;
    std::string data;
    char chunk[4096];
    std::size_t header_end = std::string::npos;
    while ((header_end = data.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            break;
        data.append(chunk, static_cast<std::size_t>(n));
    }
    if (header_end != std::string::npos) {
        answer.head = data.substr(0, header_end);
        answer.status = static_cast<unsigned>(std::stoi(answer.head.substr(9, 3)));
        const auto at = answer.head.find("Content-Length: ");
        const std::size_t length =
            at == std::string::npos ? 0 : std::stoul(answer.head.substr(at + 16));
        answer.body = data.substr(header_end + 4);
        while (answer.body.size() < length) {
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0)
                break;
            answer.body.append(chunk, static_cast<std::size_t>(n));
        }
    }
    stop = true;
    ::shutdown(fd, SHUT_RDWR);
    writer.join();
    ::close(fd);
    return answer;
}

const std::string CHUNKED_HEAD =
    "POST /config HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
    "Transfer-Encoding: chunked\r\n\r\n";

TEST(ServerLimits, ChunkedFramingCountsAgainstTheHeaderAndBodyLimits) {
    http::ServerOptions options;
    options.body_limit = MiB;
    options.header_limit = 16 * KiB;
    options.read_timeout = 5s;
    ServerUnderTest server(options);

    const std::string block(64 * KiB, 'x');
    const std::string zeros(64 * KiB, '0');
    const std::string leading_zeros_chunk = std::string(10000, '0') + "1\r\na\r\n";
    struct Case {
        const char* name;
        std::string prefix;
        std::string filler;
        std::size_t repeats;
        std::string suffix;
        unsigned status;
        bool endless;  // the client would go on sending: memory must not follow it
    };
    const Case cases[] = {
        {"a chunk extension that never ends", CHUNKED_HEAD + "2;e=", block, 4096, "", 431, true},
        {"chunk extensions adding up", CHUNKED_HEAD, "1;e=" + std::string(1000, 'x') + "\r\na\r\n",
         100, "0\r\n\r\n", 431, false},
        {"a trailer that never ends", CHUNKED_HEAD + "2\r\n{}\r\n0\r\nX-T: ", block, 4096, "", 431,
         true},
        {"trailer fields without end", CHUNKED_HEAD + "2\r\n{}\r\n0\r\n", "X-T: 12345678\r\n",
         1000000, "", 431, true},
        {"a chunk-size line of endless zeros", CHUNKED_HEAD, zeros, 4096, "", 431, true},
        {"a chunk larger than the body limit", CHUNKED_HEAD + "200000\r\n", block, 64, "", 413,
         false},
        {"framing beyond the body limit", CHUNKED_HEAD, leading_zeros_chunk, 200, "0\r\n\r\n", 413,
         false},
        {"a Content-Length beyond the body limit",
         "POST /config HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2000000\r\n\r\n", block, 32,
         "", 413, false},
        {"header fields beyond the header limit",
         "POST /config HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Filler: ", block, 1, "\r\n\r\n", 431,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::reset_peak_resident();
        const std::size_t before = testing::peak_resident_bytes();
        const RawAnswer answer = exchange(server.port(), c.prefix, c.filler, c.repeats, c.suffix);
        EXPECT_EQ(answer.status, c.status) << answer.head;
        EXPECT_TRUE(parse_json(answer.body).has_value()) << answer.body;
        if (c.endless) {
            // 256 MiB went out (or would have): the server keeps at most its limits of it.
            EXPECT_LT(testing::peak_resident_bytes() - before, 64 * MiB);
        }
    }
}

TEST(ServerLimits, SoundChunkedRequestsStillArriveWhole) {
    ServerUnderTest server(http::ServerOptions{.body_limit = MiB});
    struct Case {
        const char* name;
        std::string body;
        std::size_t bytes;
        std::string trailer;
    };
    const Case cases[] = {
        {"one chunk", "2\r\n{}\r\n0\r\n\r\n", 2, ""},
        {"extensions and a trailer",
         "2;name=value;flag\r\n{}\r\n1;x=\"q\"\r\n \r\n0\r\nX-T: t\r\n\r\n", 3, "t"},
        {"many small chunks",
         [] {
             std::string body;
             for (int i = 0; i < 5000; ++i)
                 body += "1\r\na\r\n";
             return body + "0\r\n\r\n";
         }(),
         5000, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const RawAnswer answer = exchange(server.port(), CHUNKED_HEAD + c.body, "", 0);
        ASSERT_EQ(answer.status, 200u) << answer.head << answer.body;
        const auto reply = parse_json(answer.body);
        ASSERT_TRUE(reply);
        EXPECT_EQ((*reply)["bytes"], c.bytes);
        EXPECT_EQ((*reply)["trailer"], c.trailer);
    }
}

TEST(ServerAnswers, HeaderValuesThatCouldEndTheHeaderAreDropped) {
    ServerUnderTest server(
        http::ServerOptions{},
        {{"X-Echo", "a\r\nX-Injected: yes"}, {"X-Bad: name", "v"}, {"X-Good", "kept"}});
    const auto res = testing::http_get(server.port(), "/");
    EXPECT_EQ(res.status, 200u);
    EXPECT_EQ(res.header("x-good"), "kept");
    EXPECT_FALSE(res.has_header("x-injected"));
    EXPECT_FALSE(res.has_header("x-echo"));
    EXPECT_FALSE(res.has_header("x-bad"));
}

}  // namespace
}  // namespace kolmir
