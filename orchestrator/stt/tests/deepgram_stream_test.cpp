// The stream client against the stand-in service: what reaches the service, what comes back,
// how the connection ends, and what the ledger records.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cstdlib>
#include <regex>

#include "kolmir/settings.h"
#include "kolmir/test_support.h"
#include "pcm_feed.h"
#include "stt/deepgram_stream.h"
#include "stt_stand_in.h"

namespace kolmir::stt {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kolmir::testing::read_file;
using kolmir::testing::TempDir;
using kolmir::testing::write_file;
using testing::PcmFeed;
using testing::run_on_loop;
using testing::SttStandIn;
using testing::wait_until;

constexpr std::size_t CHUNK = 6400;

std::string silence(std::size_t chunks) {
    return std::string(chunks * CHUNK, '\0');
}

Json result(double at, int channel, const char* transcript, bool is_final, double start,
            double duration, double confidence) {
    return Json{{"at", at},
                {"channel", channel},
                {"transcript", transcript},
                {"is_final", is_final},
                {"start", start},
                {"duration", duration},
                {"confidence", confidence}};
}

// One transcribe() running as a task of its own.
struct Transcription {
    bool done = false;
    std::exception_ptr error;
    std::vector<TranscriptFragment> fragments;

    std::string error_text() const {
        if (!error)
            return "";
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            return e.what();
        }
    }
    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        for (const auto& f : fragments)
            out.push_back(f.text);
        return out;
    }
};

class StreamTest : public ::testing::Test {
  protected:
    StreamTest() {
        settings.set("HOME", (dir / "home").string());
        settings.set("KOLMIR_USAGE_LOG_DIR", (dir / "usage").string());
        settings.set("DEEPGRAM_API_KEY", SttStandIn::API_KEY);
    }
    ~StreamTest() override { unsetenv("SSL_CERT_FILE"); }

    SttStandIn& start_stand_in(SttStandIn::Options options = {}) {
        stand_in = std::make_unique<SttStandIn>(dir.path(), std::move(options));
        // OpenSSL reads SSL_CERT_FILE when a connection's trust store is loaded.
        setenv("SSL_CERT_FILE", stand_in->ca_bundle().c_str(), 1);
        settings.set("KOLMIR_DEEPGRAM_URL", stand_in->url());
        return *stand_in;
    }
    std::unique_ptr<DeepgramStream> make_stream(std::optional<std::string> key = std::nullopt) {
        return std::make_unique<DeepgramStream>(loop.get_executor(), settings, ledger,
                                                std::move(key));
    }
    void start_transcribe(DeepgramStream& stream, audio::ChunkSource& source, Transcription& t,
                          asio::cancellation_slot slot = {}) {
        auto on_fragment = [&t](const TranscriptFragment& f) { t.fragments.push_back(f); };
        auto finished = [&t](std::exception_ptr e) {
            t.error = e;
            t.done = true;
        };
        asio::co_spawn(loop, stream.transcribe(source, on_fragment),
                       asio::bind_cancellation_slot(slot, finished));
    }
    std::vector<std::string> ledger_lines() {
        std::vector<std::string> lines;
        std::istringstream text(read_file(dir / "usage" / LEDGER_FILE_NAME));
        for (std::string line; std::getline(text, line);)
            lines.push_back(line);
        return lines;
    }
    Json last_connection() {
        const Json log = stand_in->connections();
        return log["connections"].empty() ? Json() : log["connections"].back();
    }

    TempDir dir;
    Settings settings;
    UsageLedger ledger{settings, dir / "app" / "bin"};
    asio::io_context loop;
    std::unique_ptr<SttStandIn> stand_in;
};

TEST_F(StreamTest, ResultsComeBackWithTheirSpeakersAndOddMessagesAreSkipped) {
    SttStandIn::Options options;
    options.script = Json::parse(R"json({"results": [
        {"at": 0.2, "channel": 0, "transcript": "hel", "is_final": false, "start": 0.0,
         "duration": 0.2, "confidence": 0.5},
        {"at": 0.5, "channel": 0, "transcript": " hello ", "is_final": true, "start": 0.1,
         "duration": 0.4, "confidence": 0.91},
        {"at": 0.5, "text": "not json at all"},
        {"at": 0.5, "binary": "{\"channel\": {\"alternatives\": [{\"transcript\": \"b\"}]}}"},
        {"at": 0.8, "channel": 1, "transcript": "me too", "is_final": true, "start": 0.6,
         "duration": 0.2, "confidence": 0.8},
        {"at": 0.8, "message": {"type": "UtteranceEnd",
                                "channel": {"alternatives": [{"transcript": "x"}]}}},
        {"at": 1.0, "channel": 0, "transcript": "   ", "is_final": true, "start": 0.9,
         "duration": 0.1, "confidence": 0.7},
        {"at": 1.0, "channel": 2, "transcript": "third", "is_final": true, "start": 0.9,
         "duration": 0.1, "confidence": 0.7},
        {"at": 1.1, "message": {"channel": {"alternatives": [{"transcript": "untyped"}]}}}
    ]})json");
    auto& service = start_stand_in(options);
    service.set_faults(
        Json{{"inject",
              {"metadata", "other_type", "binary", "not_json", "json_array", "empty_transcript"}}});
    auto stream = make_stream();
    PcmFeed feed(loop.get_executor(), silence(12), {});
    Transcription t;
    run_on_loop(loop, [&]() -> asio::awaitable<void> {
        co_await stream->connect();
        start_transcribe(*stream, feed, t);
        co_await wait_until([&] { return t.fragments.size() >= 5 || t.done; }, 20s);
        co_await stream->close();
        co_await wait_until([&] { return t.done; }, 20s);
    });
    ASSERT_TRUE(t.done);
    EXPECT_EQ(t.error_text(), "");
    struct Want {
        const char* speaker;
        const char* text;
        bool is_final;
        double start, end, confidence;
    };
    const Want want[] = {{"team", "hel", false, 0.0, 0.2, 0.5},
                         {"team", "hello", true, 0.1, 0.5, 0.91},
                         {"me", "me too", true, 0.6, 0.8, 0.8},
                         {"ch2", "third", true, 0.9, 1.0, 0.7},
                         {"team", "untyped", false, 0.0, 0.0, 0.0}};
    ASSERT_EQ(t.fragments.size(), std::size(want));
    for (std::size_t i = 0; i < std::size(want); ++i) {
        SCOPED_TRACE(want[i].text);
        EXPECT_EQ(t.fragments[i].speaker, want[i].speaker);
        EXPECT_EQ(t.fragments[i].text, want[i].text);
        EXPECT_EQ(t.fragments[i].is_final, want[i].is_final);
        EXPECT_DOUBLE_EQ(t.fragments[i].start, want[i].start);
        EXPECT_NEAR(t.fragments[i].end, want[i].end, 1e-12);
        EXPECT_DOUBLE_EQ(t.fragments[i].confidence, want[i].confidence);
    }
    const Json seen = last_connection();
    EXPECT_EQ(seen["bytes_received"], 12 * CHUNK);
    EXPECT_EQ(seen["audio_messages"], 12);
    EXPECT_EQ(seen["close_stream_seen"], true);
    EXPECT_EQ(seen["text_messages"], Json::array({R"({"type": "CloseStream"})"}));
    EXPECT_EQ(seen["closed"], "closed after CloseStream");
    EXPECT_EQ(ledger_lines().size(), 1u);
}

TEST_F(StreamTest, TheNineParametersAndTheKeyReachTheService) {
    start_stand_in();
    auto stream = make_stream();
    run_on_loop(loop, [&]() -> asio::awaitable<void> {
        co_await stream->connect();
        co_await stream->close();
    });
    const Json seen = last_connection();
    EXPECT_EQ(seen["handshake"], "accepted");
    EXPECT_EQ(seen["target"],
              "/v1/listen?model=nova-3&encoding=linear16&sample_rate=16000&channels=2"
              "&multichannel=true&interim_results=true&smart_format=true&punctuate=true"
              "&endpointing=300");
    EXPECT_EQ(seen["authorization"], std::string("Token ") + SttStandIn::API_KEY);
    EXPECT_EQ(seen["close_stream_seen"], true);
}

TEST_F(StreamTest, TheCapRefusesBeforeTheServiceSeesAConnection) {
    start_stand_in();
    write_file(dir / "usage" / LEDGER_FILE_NAME,
               "{\"ts\": \"2025-03-04T17:22:05\", \"minutes\": 1.5, \"model\": \"nova-3\", "
               "\"session_id\": null}\n");
    settings.set("KOLMIR_DEEPGRAM_CAP_MINUTES", "1");
    auto stream = make_stream();
    std::string refusal;
    run_on_loop(loop, [&]() -> asio::awaitable<void> {
        try {
            co_await stream->connect();
        } catch (const UsageCeilingExceeded& e) {
            refusal = e.what();
        }
        co_await stream->close();
    });
    EXPECT_EQ(refusal,
              "Deepgram usage ceiling would be exceeded. Current: 1.5 min. About to use: 0.0 min. "
              "Cap: 1 min (~$0.01). To raise: set KOLMIR_DEEPGRAM_CAP_MINUTES in " +
                  (dir / "home" / ".local" / "share" / "KOLMIR" / "config.json").string() +
                  " and relaunch.");
    const Json log = stand_in->connections();
    EXPECT_EQ(log["tcp_accepts"], 0);
    EXPECT_EQ(ledger_lines().size(), 1u);  // the refused connect recorded nothing
}

TEST_F(StreamTest, FinalsSentAfterCloseStreamAreHandedOutBeforeCloseReturns) {
    SttStandIn::Options options;
    options.script = Json{{"results",
                           {result(0.1, 0, "early", true, 0.0, 0.1, 0.9),
                            Json{{"at", "close"},
                                 {"transcript", "last words"},
                                 {"channel", 0},
                                 {"start", 1.0},
                                 {"duration", 0.5},
                                 {"confidence", 0.8}},
                            Json{{"at", "close"},
                                 {"transcript", "my last words"},
                                 {"channel", 1},
                                 {"start", 1.1},
                                 {"duration", 0.4},
                                 {"confidence", 0.7}}}}};
    auto& service = start_stand_in(options);
    service.set_faults(Json{{"close_stream_delay_ms", 400}});
    auto stream = make_stream();
    PcmFeed feed(loop.get_executor(), "", {.interval = 20ms, .silence_after = true});
    Transcription t;
    std::vector<std::string> when_close_returned;
    run_on_loop(loop, [&]() -> asio::awaitable<void> {
        start_transcribe(*stream, feed, t);
        co_await wait_until([&] { return !t.fragments.empty() || t.done; }, 20s);
        feed.stop();  // as the call's stop does: the capture first, then the stream
        co_await stream->close();
        when_close_returned = t.texts();
        co_await wait_until([&] { return t.done; }, 20s);
    });
    EXPECT_EQ(when_close_returned,
              (std::vector<std::string>{"early", "last words", "my last words"}));
    EXPECT_EQ(t.error_text(), "");
    ASSERT_EQ(t.fragments.size(), 3u);
    EXPECT_EQ(t.fragments[2].speaker, "me");
    EXPECT_TRUE(t.fragments[2].is_final);
    EXPECT_EQ(last_connection()["closed"], "closed after CloseStream");
}

TEST_F(StreamTest, AServiceThatNeverClosesIsClosedAfterTheDrainLimit) {
    auto& service = start_stand_in();
    service.set_faults(Json{{"ignore_close_stream", true}});
    auto stream = make_stream();
    PcmFeed feed(loop.get_executor(), silence(3), {});
    Transcription t;
    run_on_loop(loop, [&]() -> asio::awaitable<void> {
        start_transcribe(*stream, feed, t);
        co_await wait_until([&] { return feed.buffer_done(); }, 20s);
        co_await stream->close();
        co_await wait_until([&] { return t.done; }, 20s);
    });
    EXPECT_TRUE(t.done);
    EXPECT_EQ(t.error_text(), "");
    const Json seen = last_connection();
    EXPECT_EQ(seen["close_stream_seen"], true);
    EXPECT_EQ(seen["closed"], "client closed (code 1000)");
    EXPECT_EQ(ledger_lines().size(), 1u);
}

TEST_F(StreamTest, ClosingTwiceOrConcurrentlyWritesOneRecord) {
    start_stand_in();
    auto stream = make_stream();
    PcmFeed feed(loop.get_executor(), "", {.interval = 20ms, .silence_after = true});
    Transcription t;
    bool second_close_done = false;
    run_on_loop(loop, [&]() -> asio::awaitable<void> {
        start_transcribe(*stream, feed, t);
        co_await wait_until([&] { return feed.chunks_delivered() >= 5; }, 20s);
        feed.stop();
        asio::co_spawn(loop, stream->close(),
                       [&](std::exception_ptr) { second_close_done = true; });
        co_await stream->close();
        co_await stream->close();
        co_await wait_until([&] { return t.done && second_close_done; }, 20s);
    });
    EXPECT_TRUE(second_close_done);
    EXPECT_EQ(t.error_text(), "");
    const auto lines = ledger_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(
        std::regex_match(lines[0], std::regex(R"(\{"ts": "\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d", )"
                                              R"("minutes": \d+\.\d+(e-\d+)?, "model": "nova-3", )"
                                              R"("session_id": null\})")))
        << lines[0];
    EXPECT_EQ(last_connection()["bytes_received"], feed.bytes_delivered());
}

TEST_F(StreamTest, ARefusedHandshakeRecordsNoMinutes) {
    auto& service = start_stand_in();
    service.set_faults(Json{{"refuse_handshake", {{"status", 503}, {"count", 1}}}});
    auto stream = make_stream();
    std::string error;
    run_on_loop(loop, [&]() -> asio::awaitable<void> {
        try {
            co_await stream->connect();
        } catch (const std::runtime_error& e) {
            error = e.what();
        }
        co_await stream->close();
    });
    EXPECT_EQ(error.rfind("Deepgram connection failed: the server refused the WebSocket upgrade: "
                          "HTTP 503 Service Unavailable (",
                          0),
              0u)
        << error;
    EXPECT_FALSE(fs::exists(dir / "usage" / LEDGER_FILE_NAME));
    EXPECT_EQ(last_connection()["handshake"], "refused: HTTP 503 (fault)");
}

TEST_F(StreamTest, AWrongKeyIsAHandshakeErrorThatDoesNotShowTheKey) {
    start_stand_in();
    auto stream = make_stream("not-the-right-key");
    std::string error;
    run_on_loop(loop, [&]() -> asio::awaitable<void> {
        try {
            co_await stream->connect();
        } catch (const std::runtime_error& e) {
            error = e.what();
        }
    });
    EXPECT_NE(error.find("HTTP 401"), std::string::npos) << error;
    EXPECT_EQ(error.find("not-the-right-key"), std::string::npos) << error;
    const Json seen = last_connection();
    EXPECT_EQ(seen["handshake"], "rejected: HTTP 401 (wrong key)");
    EXPECT_EQ(seen["authorization"], "Token not-the-right-key");
}

TEST_F(StreamTest, TheCertificateIsVerified) {
    struct Case {
        const char* name;
        std::vector<std::string> san;
        bool trust_test_ca;
        const char* host;
        const char* error;  // nullptr: connects
    };
    const Case cases[] = {
        {"signed by an untrusted CA",
         {},
         false,
         "127.0.0.1",
         "certificate verify failed (self-signed certificate in certificate chain)"},
        {"made out for another host",
         {"--san", "DNS:elsewhere.test"},
         true,
         "127.0.0.1",
         "certificate verify failed (the certificate is not valid for 127.0.0.1)"},
        {"made out for another address",
         {"--san", "IP:127.0.0.2,DNS:localhost"},
         true,
         "127.0.0.1",
         "certificate verify failed (the certificate is not valid for 127.0.0.1)"},
        {"a host name it carries", {}, true, "localhost", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SttStandIn::Options options;
        options.extra_args = c.san;
        start_stand_in(options);
        if (!c.trust_test_ca)
            setenv("SSL_CERT_FILE", "/etc/ssl/certs/ca-certificates.crt", 1);
        settings.set("KOLMIR_DEEPGRAM_URL", "wss://" + std::string(c.host) + ":" +
                                                std::to_string(stand_in->port()) + "/v1/listen");
        auto stream = make_stream();
        std::string error;
        run_on_loop(loop, [&]() -> asio::awaitable<void> {
            try {
                co_await stream->connect();
            } catch (const std::runtime_error& e) {
                error = e.what();
            }
            co_await stream->close();
        });
        const Json seen = last_connection();
        if (c.error) {
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
            EXPECT_EQ(seen["handshake"].get<std::string>().rfind("tls failed", 0), 0u) << seen;
        } else {
            EXPECT_EQ(error, "");
            EXPECT_EQ(seen["handshake"], "accepted");
        }
        stand_in.reset();
    }
}

TEST_F(StreamTest, AServiceThatStopsAnsweringPingsEndsTheSequenceWithAnError) {
    auto& service = start_stand_in();
    service.set_faults(Json{{"silent_after_s", 0.3}});
    settings.set("KOLMIR_DEEPGRAM_PING_S", "0.3");
    auto stream = make_stream();
    PcmFeed feed(loop.get_executor(), "", {.interval = 50ms, .silence_after = true});
    Transcription t;
    run_on_loop(loop, [&]() -> asio::awaitable<void> {
        start_transcribe(*stream, feed, t);
        co_await wait_until([&] { return t.done; }, 20s);
        co_await stream->close();
    });
    ASSERT_TRUE(t.done);
    EXPECT_EQ(t.error_text(), "connection lost: no pong within 300 ms");
    EXPECT_EQ(ledger_lines().size(), 1u);
    EXPECT_EQ(last_connection()["silent"], true);
}

TEST_F(StreamTest, AHealthyServiceIsPingedAndKeptOpen) {
    start_stand_in();
    settings.set("KOLMIR_DEEPGRAM_PING_S", "0.2");
    auto stream = make_stream();
    PcmFeed feed(loop.get_executor(), "", {.interval = 50ms, .silence_after = true});
    Transcription t;
    run_on_loop(loop, [&]() -> asio::awaitable<void> {
        start_transcribe(*stream, feed, t);
        co_await wait_until([&] { return t.done; }, 1500ms);
        feed.stop();
        co_await stream->close();
        co_await wait_until([&] { return t.done; }, 20s);
    });
    EXPECT_EQ(t.error_text(), "");
    const Json seen = last_connection();
    EXPECT_GE(seen["pings_received"].get<int>(), 3) << seen;
    EXPECT_EQ(seen["closed"], "closed after CloseStream");
}

TEST_F(StreamTest, ALostConnectionEndsTheSequenceWithAnError) {
    struct Case {
        const char* name;
        Json faults;
        bool drop_through_admin;
        const char* error;
    };
    const Case cases[] = {
        {"dropped after a while", Json{{"drop_after_s", 0.4}}, false, "connection lost: "},
        {"dropped through the admin route", Json::object(), true, "connection lost: "},
        {"a message over the size cap", Json{{"inject", {"oversize"}}}, false,
         "connection lost: a message larger than 1048576 bytes arrived"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto& service = start_stand_in();
        service.set_faults(c.faults);
        auto stream = make_stream();
        PcmFeed feed(loop.get_executor(), "", {.interval = 20ms, .silence_after = true});
        Transcription t;
        run_on_loop(loop, [&]() -> asio::awaitable<void> {
            start_transcribe(*stream, feed, t);
            if (c.drop_through_admin) {
                co_await wait_until([&] { return feed.chunks_delivered() >= 5; }, 20s);
                EXPECT_EQ(service.admin("POST", "/admin/drop", "{}").json()["dropped"], 1);
            }
            co_await wait_until([&] { return t.done; }, 20s);
            co_await stream->close();
        });
        ASSERT_TRUE(t.done);
        EXPECT_EQ(t.error_text().rfind(c.error, 0), 0u) << t.error_text();
        stand_in.reset();
    }
    EXPECT_EQ(ledger_lines().size(), std::size(cases));
}

TEST_F(StreamTest, ACancelledTranscribeStopsSendingAndStillCloses) {
    start_stand_in();
    auto stream = make_stream();
    PcmFeed feed(loop.get_executor(), "", {.interval = 20ms, .silence_after = true});
    Transcription t;
    asio::cancellation_signal cancel;
    std::size_t chunks_at_end = 0;
    run_on_loop(loop, [&]() -> asio::awaitable<void> {
        start_transcribe(*stream, feed, t, cancel.slot());
        co_await wait_until([&] { return feed.chunks_delivered() >= 5; }, 20s);
        cancel.emit(asio::cancellation_type::terminal);
        co_await wait_until([&] { return t.done; }, 20s);
        chunks_at_end = feed.chunks_delivered();
        co_await wait_until([] { return false; }, 200ms);  // nothing may send meanwhile
        EXPECT_EQ(feed.chunks_delivered(), chunks_at_end);
        co_await stream->close();
    });
    ASSERT_TRUE(t.done);
    try {
        std::rethrow_exception(t.error);
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), asio::error::operation_aborted);
    } catch (...) {
        ADD_FAILURE() << "not a cancellation: " << t.error_text();
    }
    EXPECT_EQ(ledger_lines().size(), 1u);
}

TEST_F(StreamTest, SettingsAndKeyErrorsSayWhatIsWrong) {
    settings.unset("DEEPGRAM_API_KEY");
    try {
        make_stream();
        ADD_FAILURE() << "no error without a key";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "DEEPGRAM_API_KEY not set");
    }
    EXPECT_THROW(make_stream(""), std::runtime_error);
    EXPECT_THROW(make_stream("key\r\nX-Injected: 1"), std::runtime_error);
    settings.set("DEEPGRAM_API_KEY", SttStandIn::API_KEY);

    start_stand_in();
    const std::string port = std::to_string(stand_in->port());
    const std::string closed_port = std::to_string(kolmir::testing::free_port());
    const std::pair<std::string, std::string> cases[] = {
        {"https://127.0.0.1:" + port + "/v1/listen",
         "Deepgram connection failed: not a wss:// address: \"https://127.0.0.1:" + port +
             "/v1/listen?"},
        {"wss://127.0.0.1:" + port + "/v1/listen?model=x",
         "KOLMIR_DEEPGRAM_URL must name the endpoint without a query"},
        {"wss://127.0.0.1:" + port + "/v2/listen",
         "Deepgram connection failed: the server refused the WebSocket upgrade: HTTP 404"},
        {"wss://127.0.0.1:" + closed_port + "/v1/listen",
         "Deepgram connection failed: cannot connect to 127.0.0.1:" + closed_port + ": "},
    };
    for (const auto& [url, error] : cases) {
        SCOPED_TRACE(url);
        settings.set("KOLMIR_DEEPGRAM_URL", url);
        auto stream = make_stream();
        std::string got;
        run_on_loop(loop, [&]() -> asio::awaitable<void> {
            try {
                co_await stream->connect();
            } catch (const std::runtime_error& e) {
                got = e.what();
            }
        });
        EXPECT_EQ(got.rfind(error, 0), 0u) << got;
    }
    EXPECT_FALSE(fs::exists(dir / "usage" / LEDGER_FILE_NAME));
}

TEST_F(StreamTest, LogLinesTellTheStoryWithoutTheKey) {
    SttStandIn::Options options;
    options.script = Json{{"results", {result(0.5, 1, "logged", true, 0.1, 0.2, 0.9)}}};
    start_stand_in(options);
    auto stream = make_stream();
    PcmFeed feed(loop.get_executor(), silence(25), {});
    Transcription t;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    run_on_loop(loop, [&]() -> asio::awaitable<void> {
        start_transcribe(*stream, feed, t);
        co_await wait_until([&] { return feed.buffer_done() && !t.fragments.empty(); }, 20s);
        co_await stream->close();
        co_await wait_until([&] { return t.done; }, 20s);
    });
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    for (const char* line :
         {"[stt] connected to Deepgram\n",
          "[stt] recv #1 type=Results keys=['type', 'channel_index', 'duration', 'start', "
          "'is_final', 'speech_final', 'channel']\n",
          "[stt] sent 20 chunks (125.0 KB)\n", "[stt] send loop done. total: 25 chunks, 156.2 KB\n",
          "[stt] session ended ("}) {
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    }
    EXPECT_EQ((out + err).find(SttStandIn::API_KEY), std::string::npos);
}

TEST_F(StreamTest, AnUnwritableLedgerIsReportedAndStillCountsTowardTheCap) {
    start_stand_in();
    write_file(dir / "blocker", "a file where the ledger's directory should be");
    settings.set("KOLMIR_USAGE_LOG_DIR", (dir / "blocker" / "usage").string());
    settings.set("KOLMIR_DEEPGRAM_CAP_MINUTES", "0.0001");
    UsageLedger broken(settings, dir / "app" / "bin");
    auto stream = std::make_unique<DeepgramStream>(loop.get_executor(), settings, broken);
    auto next = std::make_unique<DeepgramStream>(loop.get_executor(), settings, broken);
    std::string refusal;
    ::testing::internal::CaptureStderr();
    run_on_loop(loop, [&]() -> asio::awaitable<void> {
        co_await stream->connect();
        co_await wait_until([] { return false; }, 100ms);
        co_await stream->close();
        try {
            co_await next->connect();
        } catch (const UsageCeilingExceeded& e) {
            refusal = e.what();
        }
    });
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[stt] ERROR: session ended but its 0.00 min were not written to the "
                       "usage ledger: cannot create the usage ledger's directory"),
              std::string::npos)
        << err;
    EXPECT_EQ(refusal.rfind("Deepgram usage ceiling would be exceeded. Current: 0.0 min.", 0), 0u)
        << refusal;
}

}  // namespace
}  // namespace kolmir::stt
