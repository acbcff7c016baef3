// The real orchestrator process during a call, with the JACK "Call Input" device, the scripted
// speech-to-text stand-in and the stand-in backend: SIGTERM stores the call (the next start
// uploads it), after SIGKILL the next start stores and uploads the journaled finals, exactly
// once even when that start is killed too; and the page's stream carries the live levels and the
// silent-microphone alert of the real device, which /call/status reports as running.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <numbers>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "backend_stand_in.h"
#include "jack_call_input.h"
#include "kolmir/platform.h"
#include "kolmir/test_support.h"
#include "live_stream_check.h"
#include "stt_stand_in.h"
#include "transcript_buffer.h"
#include "wav_file.h"

namespace kolmir::call {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using audio::testing::FeedOptions;
using audio::testing::JackCallInput;
using audio::testing::make_speech_wav;
using kolmir::testing::BackendStandIn;
using kolmir::testing::Child;
using kolmir::testing::eventually;
using kolmir::testing::http_get;
using kolmir::testing::http_post;
using kolmir::testing::HttpResult;
using kolmir::testing::read_file;
using kolmir::testing::TempDir;
using stt::testing::SttStandIn;
using Clock = std::chrono::steady_clock;

// Every connection hears a final every half second of audio, alternating the two speakers.
Json steady_finals() {
    Json results = Json::array();
    for (int i = 1; i <= 120; ++i) {
        results.push_back(Json{{"at", i * 0.5},
                               {"channel", i % 2},
                               {"transcript", "word " + std::to_string(i)},
                               {"is_final", true},
                               {"start", i * 0.5 - 0.4},
                               {"duration", 0.3},
                               {"confidence", 0.9}});
    }
    return results;
}

SttStandIn::Options scripted_finals() {
    SttStandIn::Options options;
    options.script = Json{{"results", steady_finals()}};
    return options;
}

// A feed of test speech: `call_text` on the call pair, `mic_text` on the microphone.
std::function<FeedOptions(const fs::path&)> speech(std::string call_text, std::string mic_text) {
    return [=](const fs::path& dir) { return FeedOptions{make_speech_wav(dir, call_text, mic_text)}; };
}

class CallProcessFixture : public ::testing::Test {
  protected:
    // `feed` makes the device's feed in the test's folder.
    CallProcessFixture(SttStandIn::Options speech,
                       const std::function<FeedOptions(const fs::path&)>& feed)
        : backend(dir.path()), stt(dir.path(), std::move(speech)), jack(dir.path(), feed(dir.path())) {
        fs::create_directories(data);
    }

    std::unique_ptr<Child> start_orchestrator(std::optional<int> lifeline_read_end = std::nullopt) {
        port = kolmir::testing::free_port();
        std::vector<std::pair<std::string, std::string>> env = {
            {"HOME", (dir / "home").string()},
            {"KOLMIR_DATA_DIR", data.string()},
            {"KOLMIR_SERVER_URL", backend.url()},
            {"KOLMIR_ORCHESTRATOR_PORT", std::to_string(port)},
            {"KOLMIR_USAGE_LOG_DIR", (dir / "usage").string()},
            {"DEEPGRAM_API_KEY", SttStandIn::API_KEY},
            {"KOLMIR_DEEPGRAM_URL", stt.url()},
            {"SSL_CERT_FILE", stt.ca_bundle().string()},
        };
        for (const auto& e : jack.env())
            env.push_back(e);
        Child::Options options;
        if (lifeline_read_end) {
            env.emplace_back("KOLMIR_LIFELINE_FD", "3");
            options.pass_fds.emplace_back(*lifeline_read_end, 3);
        }
        options.argv = {ORCHESTRATOR_EXE};
        options.env = kolmir::testing::make_env(
            env, lifeline_read_end
                     ? std::vector<std::string>{"XDG_DATA_HOME", "KOLMIR_AUDIO_DEVICE"}
                     : std::vector<std::string>{"XDG_DATA_HOME", "KOLMIR_LIFELINE_FD",
                                                "KOLMIR_AUDIO_DEVICE"});
        options.stdout_path = dir / ("orchestrator-" + std::to_string(++launches) + ".txt");
        options.stderr_path = options.stdout_path;
        return std::make_unique<Child>(options);
    }
    // Up and serving: the start-up hooks (the journal's recovery, the sync pass) have run and
    // the signal handlers are in place (the port accepts connections before that).
    bool serving() {
        return eventually(
            [&] {
                try {
                    return kolmir::testing::wait_for_port(port, 100ms) &&
                           http_get(port, "/auth/state").status == 200;
                } catch (const std::exception&) {
                    return false;  // a connection cut short: the caller shows the logs
                }
            },
            30s);
    }
    std::string logs() {
        std::string all;
        for (int i = 1; i <= launches; ++i)
            all += read_file(dir / ("orchestrator-" + std::to_string(i) + ".txt"));
        return all;
    }
    // Brings an orchestrator up, signs in and starts a call; returns once `finals` finals of the
    // call are in the journal.
    std::unique_ptr<Child> running_call(std::size_t finals,
                                        std::optional<int> lifeline_read_end = std::nullopt) {
        auto orchestrator = start_orchestrator(lifeline_read_end);
        EXPECT_TRUE(serving()) << logs();
        try {
            const Json credentials{{"email", BackendStandIn::DEMO_EMAIL},
                                   {"password", BackendStandIn::DEMO_PASSWORD}};
            const HttpResult login = http_post(port, "/auth/login", credentials.dump());
            EXPECT_EQ(login.status, 200u) << login.body;
            const HttpResult started =
                http_post(port, "/call/start", Json{{"entity_id", "entity-42"}}.dump());
            EXPECT_EQ(started.status, 200u) << started.body << logs();
        } catch (const std::exception& e) {
            ADD_FAILURE() << "the orchestrator cut the exchange short: " << e.what() << "\n"
                          << logs();
            throw;
        }
        EXPECT_TRUE(eventually([&] { return journaled() >= finals; }, 30s)) << logs();
        return orchestrator;
    }
    std::size_t journaled() {
        TranscriptBuffer buffer(data / "buffer.db");
        std::size_t n = 0;
        for (const auto& call : buffer.journaled_calls())
            n += call.segments.size();
        return n;
    }

    TempDir dir;
    fs::path data = dir / "data";
    BackendStandIn backend;
    SttStandIn stt;
    JackCallInput jack;
    std::uint16_t port = 0;
    int launches = 0;
};

class CallProcessTest : public CallProcessFixture {
  protected:
    CallProcessTest() : CallProcessFixture(scripted_finals(), speech("hello team", "hello me")) {}
};

// The real pieces end to end: flite speech on the JACK device, the pocketsphinx recognizer.
class CallEndToEndTest : public CallProcessFixture {
  protected:
    CallEndToEndTest()
        : CallProcessFixture(
              [] {
                  SttStandIn::Options options;
                  options.mode = "recognizer";
                  return options;
              }(),
              speech("hello world, this is the team",
                     "the quick brown fox jumps over the lazy dog")) {}

    // The words of the journaled finals of `speaker`.
    std::string journaled_words(const std::string& speaker) {
        TranscriptBuffer buffer(data / "buffer.db");
        std::string words;
        for (const auto& call : buffer.journaled_calls()) {
            for (const auto& segment : call.segments) {
                if (segment.value("speaker", "") == speaker)
                    words += segment.value("text", "") + " ";
            }
        }
        return words;
    }
};

bool has_final(const std::string& body, const std::string& speaker, const std::string& word) {
    // As a browser reads the stream: named events (levels, alerts) are not fragments.
    for (const auto& e : testing::events_of(body)) {
        if (e.name != "message")
            continue;
        const Json event = Json::parse(e.data);
        if (event.value("is_final", false) && event.value("speaker", "") == speaker &&
            event.value("text", "").find(word) != std::string::npos)
            return true;
    }
    return false;
}

TEST_F(CallEndToEndTest, SpokenCallIsStreamedLabelledAndSyncedAtTheBackend) {
    auto orchestrator = start_orchestrator();
    ASSERT_TRUE(serving()) << logs();
    const Json credentials{{"email", BackendStandIn::DEMO_EMAIL},
                           {"password", BackendStandIn::DEMO_PASSWORD}};
    ASSERT_EQ(http_post(port, "/auth/login", credentials.dump()).status, 200u);
    const HttpResult started =
        http_post(port, "/call/start", Json{{"entity_id", "entity-e2e"}}.dump());
    ASSERT_EQ(started.status, 200u) << started.body << logs();
    EXPECT_TRUE(started.json().value("ok", false)) << started.body;

    HttpResult stream;
    std::thread reader([&] { stream = http_get(port, "/call/stream"); });
    const bool heard = eventually(
        [&] {
            return journaled_words("team").find("world") != std::string::npos &&
                   journaled_words("me").find("fox") != std::string::npos;
        },
        120s);
    const HttpResult stopped = http_post(port, "/call/stop", "");
    reader.join();
    ASSERT_TRUE(heard) << logs();

    ASSERT_EQ(stopped.status, 200u) << stopped.body;
    const Json answer = stopped.json();
    std::vector<std::string> members;
    for (const auto& [name, value] : answer.items())
        members.push_back(name);
    EXPECT_EQ(members, (std::vector<std::string>{"ok", "call_id", "duration_sec", "final_fragments",
                                                 "buffered_submission_id", "segments", "sync"}));
    EXPECT_EQ(answer["sync"]["synced"], 1) << stopped.body;
    EXPECT_EQ(answer["segments"], answer["final_fragments"]);

    EXPECT_EQ(stream.status, 200u);
    EXPECT_EQ(stream.header("content-type"), "text/event-stream");
    EXPECT_TRUE(has_final(stream.body, "team", "world")) << stream.body;
    EXPECT_TRUE(has_final(stream.body, "me", "fox")) << stream.body;

    const Json submissions = backend.submissions();
    ASSERT_EQ(submissions.size(), 1u);
    EXPECT_EQ(submissions[0]["entity_id"], "entity-e2e");
    EXPECT_EQ(submissions[0]["submitter"], BackendStandIn::DEMO_EMAIL);
    EXPECT_EQ(submissions[0]["segments"], answer["segments"]);
    // What the backend received carries the spoken words.
    const std::string received = backend.requests("/ingest").dump();
    EXPECT_NE(received.find("world"), std::string::npos) << received;
    EXPECT_NE(received.find("fox"), std::string::npos) << received;

    orchestrator->signal(SIGTERM);
    EXPECT_EQ(orchestrator->wait(10s).value_or(-1), 0);
}

TEST_F(CallProcessTest, SigtermDuringACallStoresItAndTheNextStartUploadsIt) {
    auto orchestrator = running_call(3);
    // The page's event stream is open while the signal comes.
    HttpResult stream;
    std::thread reader([&] { stream = http_get(port, "/call/stream"); });
    std::this_thread::sleep_for(500ms);

    const auto signalled = Clock::now();
    orchestrator->signal(SIGTERM);
    const auto code = orchestrator->wait(10s);
    const double took = std::chrono::duration<double>(Clock::now() - signalled).count();
    reader.join();
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0) << logs();
    EXPECT_LT(took, 4.0) << logs();
    std::cout << "SIGTERM to exit with a call and an event stream open: " << took << " s\n";

    // The stream got the call's finals and ended with it.
    EXPECT_EQ(stream.status, 200u);
    EXPECT_NE(stream.body.find("data: {\"speaker\": \"me\", \"text\": \"word 1\""),
              std::string::npos)
        << stream.body;

    // Stored, not uploaded; the journal went with the store.
    {
        TranscriptBuffer buffer(data / "buffer.db");
        const auto rows = buffer.all();
        ASSERT_EQ(rows.size(), 1u) << logs();
        EXPECT_EQ(rows[0].status, "queued");
        EXPECT_EQ(rows[0].entity_id, "entity-42");
        EXPECT_EQ(rows[0].submitter_email, BackendStandIn::DEMO_EMAIL);
        EXPECT_GE(rows[0].segments.size(), 3u);
        EXPECT_EQ(rows[0].segments[0]["text"], "word 1");
        EXPECT_EQ(rows[0].segments[0]["channel"], 1);
        EXPECT_TRUE(buffer.journaled_calls().empty());
    }
    EXPECT_TRUE(backend.submissions().empty());

    // The next start's sync pass uploads it.
    auto next = start_orchestrator();
    ASSERT_TRUE(serving()) << logs();
    EXPECT_TRUE(eventually([&] { return backend.submissions().size() == 1; }, 20s)) << logs();
    next->signal(SIGTERM);
    EXPECT_EQ(next->wait(10s).value_or(-1), 0);
}

// The desktop app holds the write end of the lifeline; its death (here: we close the end, as
// the system does for a killed app) stops the orchestrator like SIGTERM: the call is stored.
TEST_F(CallProcessTest, LostLifelineDuringACallStoresItAndExits) {
    int ends[2];
    ASSERT_EQ(platform::make_cloexec_pipe(ends), 0);
    auto orchestrator = running_call(3, ends[0]);
    close(ends[0]);
    const auto lost = Clock::now();
    close(ends[1]);
    const auto code = orchestrator->wait(10s);
    const double took = std::chrono::duration<double>(Clock::now() - lost).count();
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0) << logs();
    EXPECT_LT(took, 4.0) << logs();
    TranscriptBuffer buffer(data / "buffer.db");
    const auto rows = buffer.all();
    ASSERT_EQ(rows.size(), 1u) << logs();
    EXPECT_GE(rows[0].segments.size(), 3u);
    EXPECT_TRUE(buffer.journaled_calls().empty());
}

TEST_F(CallProcessTest, SigkillDuringACallIsRecoveredAndUploadedExactlyOnce) {
    auto orchestrator = running_call(4);
    orchestrator->signal(SIGKILL);
    ASSERT_TRUE(orchestrator->wait(10s).has_value());
    const std::size_t journaled_finals = journaled();
    ASSERT_GE(journaled_finals, 4u);

    // Starts killed early, wherever the recovery happens to be: the call is in the journal or
    // in the buffer, never both, never twice.
    bool recovered_early = false;  // by a start that was then killed (its output may be lost)
    for (auto after : {40ms, 150ms, 400ms, 900ms}) {
        auto start = start_orchestrator();
        std::this_thread::sleep_for(after);
        start->signal(SIGKILL);
        ASSERT_TRUE(start->wait(10s).has_value());
        TranscriptBuffer buffer(data / "buffer.db");
        const std::size_t rows = buffer.all().size();
        const std::size_t in_journal = buffer.journaled_calls().size();
        EXPECT_EQ(rows + in_journal, 1u) << "killed after " << after.count() << " ms";
        recovered_early = recovered_early || rows == 1;
    }

    auto last = start_orchestrator();
    ASSERT_TRUE(serving()) << logs();
    // The start-up pass runs beside the serving service: wait for its mark, not just the upload.
    EXPECT_TRUE(eventually(
        [&] {
            TranscriptBuffer buffer(data / "buffer.db");
            const auto rows = buffer.all();
            return rows.size() == 1 && rows[0].status == "synced";
        },
        20s))
        << logs();
    EXPECT_EQ(backend.submissions().size(), 1u);
    {
        TranscriptBuffer buffer(data / "buffer.db");
        const auto rows = buffer.all();
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].status, "synced");
        EXPECT_EQ(rows[0].entity_id, "entity-42");
        EXPECT_EQ(rows[0].submitter_email, BackendStandIn::DEMO_EMAIL);
        ASSERT_EQ(rows[0].segments.size(), journaled_finals);
        for (std::size_t i = 0; i < journaled_finals; ++i)
            EXPECT_EQ(rows[0].segments[i]["text"], "word " + std::to_string(i + 1));
        EXPECT_TRUE(buffer.journaled_calls().empty());
    }
    const std::string log = logs();
    if (!recovered_early) {
        EXPECT_NE(log.find("[session] recovered call "), std::string::npos) << log;
    }
    last->signal(SIGTERM);
    EXPECT_EQ(last->wait(10s).value_or(-1), 0);
    EXPECT_EQ(backend.submissions().size(), 1u);
}

// A tone on the call pair throughout; the microphone silent for the file's first 50 s, then a
// tone there too. The call starts a few seconds into the file, so its "me" alert comes well
// before that, even on a busy machine where the start is slow.
FeedOptions tones_then_microphone(const fs::path& dir) {
    constexpr int RATE = 48000;
    wav::Audio audio;
    audio.sample_rate = RATE;
    audio.channels = 2;
    const std::size_t frames = 65 * RATE;
    audio.samples.resize(frames * 2);
    for (std::size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / RATE;
        audio.samples[2 * i] = static_cast<float>(0.25 * std::sin(2 * std::numbers::pi * 440 * t));
        audio.samples[2 * i + 1] =
            i < 50 * RATE ? 0.0f : static_cast<float>(0.25 * std::sin(2 * std::numbers::pi * 660 * t));
    }
    const fs::path wav = dir / "tones.wav";
    wav::write_float(wav, audio);
    FeedOptions options{wav};
    options.map = std::vector<int>{0, 0, 1};  // the call pair, then the microphone
    return options;
}

class CallLevelsTest : public CallProcessFixture {
  protected:
    CallLevelsTest() : CallProcessFixture(scripted_finals(), tones_then_microphone) {}
};

TEST_F(CallLevelsTest, LiveLevelsAndAMutedMicrophoneAlertReachThePageStream) {
    auto orchestrator = start_orchestrator();
    ASSERT_TRUE(serving()) << logs();
    EXPECT_EQ(http_get(port, "/call/status").json(), (Json{{"active", false}}));
    const Json credentials{{"email", BackendStandIn::DEMO_EMAIL},
                           {"password", BackendStandIn::DEMO_PASSWORD}};
    ASSERT_EQ(http_post(port, "/auth/login", credentials.dump()).status, 200u);
    const HttpResult started =
        http_post(port, "/call/start", Json{{"entity_id", "entity-levels"}}.dump());
    ASSERT_EQ(started.status, 200u) << started.body << logs();
    // What a page that loads now learns of the running call.
    const Json status = http_get(port, "/call/status").json();
    EXPECT_EQ(status, (Json{{"active", true},
                            {"call_id", started.json()["call_id"]},
                            {"started_at", started.json()["started_at"]},
                            {"entity_id", "entity-levels"}}));

    // The file's microphone tone comes by itself.
    const auto run = testing::call_through_me_alert(port, [&] { return logs(); }, {}, 40s);
    ASSERT_TRUE(run.alerted && run.cleared) << logs() << "\nthe stream began:\n"
                                            << run.stream.substr(0, 4000);
    EXPECT_EQ(run.stop_status, 200u);
    EXPECT_EQ(http_get(port, "/call/status").json(), (Json{{"active", false}}));

    // A quarter of full scale: a sine's -15.1 dBFS.
    testing::expect_tone_then_silence_alert(run.stream, -15.1);
    EXPECT_TRUE(has_final(run.stream, "me", "word 1")) << run.stream;
    // Nothing of the levels went into the stored transcript.
    TranscriptBuffer buffer(data / "buffer.db");
    const auto rows = buffer.all();
    ASSERT_EQ(rows.size(), 1u);
    for (const auto& segment : rows[0].segments)
        EXPECT_EQ(segment["text"].get<std::string>().rfind("word ", 0), 0u) << segment.dump();
}

}  // namespace
}  // namespace kolmir::call
