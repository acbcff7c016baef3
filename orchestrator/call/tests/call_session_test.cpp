// The call session through its three routes, over the scripted "Call Input" device, the
// scripted speech-to-text stand-in and the simulated Mac, in real time.
#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <thread>

#include "audio/device_choice.h"
#include "call/call_types.h"
#include "call_fixture.h"
#include "kolmir/json.h"
#include "stt/usage_ledger.h"
#include "sync_engine.h"

namespace kolmir::call::testing {
namespace {

using namespace std::chrono_literals;
using Fixture = CallServiceFixture;
using kolmir::testing::eventually;
using kolmir::testing::HttpResult;

Json body_of(const HttpResult& r) {
    return parse_json(r.body).value_or(Json());
}

std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items())
        keys.push_back(key);
    return keys;
}

double seconds_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// The text of every final the stream carried, in order.
std::vector<std::string> final_texts(const SseReader& reader) {
    std::vector<std::string> texts;
    for (const auto& f : reader.fragments()) {
        if (f.value("is_final", false))
            texts.push_back(f.value("text", ""));
    }
    return texts;
}

std::vector<std::string> segment_texts(const Json& segments) {
    std::vector<std::string> texts;
    for (const auto& s : segments)
        texts.push_back(s.value("text", ""));
    return texts;
}

// The not-found message of the device choice when no device is there.
std::string not_found_message() {
    try {
        audio::choose_input_device({}, DEVICE);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

TEST(CallSession, StopWithNoCallIsRefused) {
    Fixture f({});
    for (int i = 0; i < 2; ++i) {
        const auto r = f.stop();
        EXPECT_EQ(r.status, 400u);
        EXPECT_EQ(body_of(r), (Json{{"detail", "no active session"}}));
    }
    EXPECT_EQ(f.machine->streams_opened(), 0u);
    EXPECT_TRUE(f.stored().empty());
}

TEST(CallSession, StartTwiceAnswersAlreadyActiveAndTheFirstCallGoesOn) {
    Json script{{"results", {result(0.5, 0, "one"), result(1.5, 0, "two")}}};
    Fixture f({.script = script});
    SseReader reader(f.port());
    ASSERT_TRUE(reader.wait_for_header(10s));

    const auto first = f.start();
    ASSERT_EQ(first.status, 200u) << first.body;
    const Json started = body_of(first);
    EXPECT_EQ(keys_of(started), (std::vector<std::string>{"ok", "call_id", "started_at"}));
    EXPECT_EQ(started["ok"], true);
    EXPECT_EQ(started["call_id"].get<std::int64_t>(),
              static_cast<std::int64_t>(started["started_at"].get<double>() * 1000));

    const auto second = f.start("ent-2");
    EXPECT_EQ(second.status, 200u);
    EXPECT_EQ(body_of(second), (Json{{"ok", false}, {"error", "session already active"}}));

    ASSERT_TRUE(reader.wait_for_events(2, 15s));
    const auto stop = f.stop();
    ASSERT_EQ(stop.status, 200u) << stop.body;
    EXPECT_EQ(body_of(stop)["final_fragments"], 2);
    EXPECT_EQ(body_of(stop)["call_id"], started["call_id"]);
    // One capture and one connection for the whole call; the entity of the first start.
    EXPECT_EQ(f.machine->streams_opened(), 1u);
    EXPECT_EQ(f.accepted_connections().size(), 1u);
    ASSERT_EQ(f.stored().size(), 1u);
    EXPECT_EQ(f.stored()[0].entity_id, "ent-1");
}

TEST(CallSession, AStartWhileAnotherBringsTheCallUpIsAnsweredAsActive) {
    // The device is missing: the first start rebuilds it (slowly), and the rebuilt aggregate
    // is there for its second look.
    Fixture f({.device_present = false, .mirror_aggregate = true});
    f.mac->update([](sim::SimState& s) { s.delays_ms["swift"] = 1500; });
    auto first = std::async(std::launch::async, [&] { return f.start(); });
    ASSERT_TRUE(eventually([&] { return f.rebuilds() == 1; }, 10s));

    const auto second = f.start("ent-2");
    EXPECT_EQ(second.status, 200u);
    EXPECT_EQ(body_of(second), (Json{{"ok", false}, {"error", "session already active"}}));

    const auto answer = first.get();
    ASSERT_EQ(answer.status, 200u) << answer.body;
    EXPECT_EQ(body_of(answer)["ok"], true);
    const auto rebuilt = f.log.starting_with("[session] device missing");
    ASSERT_EQ(rebuilt.size(), 1u);
    EXPECT_EQ(rebuilt[0].text,
              "[session] device missing \u2014 rebuild aggregate \u2192 True (Rebuilt audio "
              "device 'Call Input'.)");
    EXPECT_EQ(f.stop().status, 200u);
    EXPECT_EQ(f.rebuilds(), 1u);
    EXPECT_EQ(f.machine->streams_opened(), 1u);
    EXPECT_EQ(f.accepted_connections().size(), 1u);
}

TEST(CallSession, FragmentsBecomeEventsAndSegmentsInArrivalOrder) {
    // Three finals and five interims, one of them from a third channel; the first final has
    // neither start nor duration.
    Json script{{"results",
                 {result(0.3, 0, "Gr", false, 0.1, 0.2, 0),
                  result(0.4, 0, "Gr\u00fc", false, 0.1, 0.3, 0),
                  result(0.5, 0, "Gr\u00fc\u00dfe", true, 0, 0, 0.91),
                  result(0.6, 1, "me", false, 0.5, 0.1, 0),
                  result(0.7, 1, "me too", true, 0.5, 0.25, 0.8),
                  result(0.8, 2, "third", false, 0.75, 0.25, 0),
                  result(0.9, 2, "third channel", true, 0.75, 0.5, 0.7),
                  result(1.0, 0, "tail", false, 1.0, 0.1, 0)}}};
    Fixture f({.script = script});
    // Opened before any call: it stays open without events and ends when the call stops.
    SseReader reader(f.port());
    ASSERT_TRUE(reader.wait_for_header(10s));
    EXPECT_EQ(reader.status(), 200u);
    EXPECT_EQ(reader.content_type(), "text/event-stream");
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(reader.events().empty());
    EXPECT_FALSE(reader.ended());

    const auto start = f.start();
    ASSERT_EQ(start.status, 200u) << start.body;
    const double started_at = body_of(start)["started_at"].get<double>();
    ASSERT_TRUE(reader.wait_for_events(8, 15s));
    // Each final is in the journal as it arrives.
    EXPECT_TRUE(eventually([&] { return f.journal_rows() == 3; }, 5s));

    const auto events = reader.texts();
    const auto fragments = reader.fragments();
    // The first final: its zero start and end became the seconds since the call began.
    const double elapsed = fragments[2]["ts_start"].get<double>();
    EXPECT_GT(elapsed, 0.0);
    EXPECT_LT(elapsed, 15.0);
    EXPECT_EQ(elapsed, stt::round_to(elapsed, 3));
    EXPECT_EQ(events[2], "data: {\"speaker\": \"team\", \"text\": \"Gr\\u00fc\\u00dfe\", "
                         "\"is_final\": true, \"ts_start\": " +
                             float_text(elapsed) + ", \"ts_end\": " + float_text(elapsed) +
                             ", \"confidence\": 0.91}\n\n");
    EXPECT_EQ(events[5],
              "data: {\"speaker\": \"ch2\", \"text\": \"third\", \"is_final\": false, "
              "\"ts_start\": 0.75, \"ts_end\": 1.0, \"confidence\": 0.0}\n\n");
    std::vector<std::string> texts;
    for (const auto& fragment : fragments)
        texts.push_back(fragment["text"]);
    EXPECT_EQ(texts, (std::vector<std::string>{"Gr", "Gr\u00fc", "Gr\u00fc\u00dfe", "me",
                                               "me too", "third", "third channel", "tail"}));

    const auto stop = f.stop();
    ASSERT_EQ(stop.status, 200u) << stop.body;
    const Json answer = body_of(stop);
    EXPECT_EQ(keys_of(answer),
              (std::vector<std::string>{"ok", "call_id", "duration_sec", "final_fragments",
                                        "buffered_submission_id", "segments", "sync"}));
    EXPECT_EQ(answer["final_fragments"], 3);
    EXPECT_EQ(answer["segments"], 3);
    EXPECT_EQ(keys_of(answer["sync"]), (std::vector<std::string>{"attempted", "synced",
                                                                 "still_queued", "failed",
                                                                 "errors"}));
    EXPECT_EQ(answer["sync"]["synced"], 0);  // no backend: queued
    EXPECT_EQ(answer["sync"]["still_queued"], 1);
    EXPECT_TRUE(reader.wait_for_end(5s));
    EXPECT_EQ(reader.events().size(), 8u);

    const auto rows = f.stored();
    ASSERT_EQ(rows.size(), 1u);
    const auto& row = rows[0];
    EXPECT_EQ(row.id, answer["buffered_submission_id"]);
    EXPECT_EQ(row.entity_id, "ent-1");
    EXPECT_EQ(row.submitter_email, EMAIL);
    EXPECT_EQ(row.source_device, "MacBook (BlackHole Aggregate)");
    EXPECT_EQ(row.captured_start, utc_time_text(started_at));
    EXPECT_EQ(row.segments, (Json::array({
                                {{"channel", 0},
                                 {"speaker", "team"},
                                 {"text", "Gr\u00fc\u00dfe"},
                                 {"ts_start", elapsed},
                                 {"ts_end", elapsed},
                                 {"confidence", 0.91}},
                                {{"channel", 1},
                                 {"speaker", "me"},
                                 {"text", "me too"},
                                 {"ts_start", 0.5},
                                 {"ts_end", 0.75},
                                 {"confidence", 0.8}},
                                {{"channel", 0},
                                 {"speaker", "ch2"},
                                 {"text", "third channel"},
                                 {"ts_start", 0.75},
                                 {"ts_end", 1.25},
                                 {"confidence", 0.7}},
                            })));
    EXPECT_EQ(f.journal_rows(), 0u);  // cleared with the store
    // Stored, so the session is idle again: a second stop finds nothing.
    EXPECT_EQ(f.stop().status, 400u);
    EXPECT_EQ(f.machine->open_streams(), 0u);
    EXPECT_EQ(f.ledger_records().size(), 1u);
}

TEST(CallSession, FinalsAnsweringTheCloseAreCountedByTheStop) {
    // The service holds two finals back until "CloseStream" and answers it late, long enough
    // for a watchdog tick to fall inside the drain.
    Json script{{"results",
                 {result(0.5, 0, "early"), result("close", 0, "late one", true, 1.0, 0.5),
                  result("close", 1, "late two", true, 1.5, 0.5)}}};
    Fixture f({.script = script});
    f.stt->set_faults(Json{{"close_stream_delay_ms", 2500}});
    ASSERT_EQ(f.start().status, 200u);
    ASSERT_TRUE(eventually([&] { return f.journal_rows() == 1; }, 10s));
    const auto began = Clock::now();
    const auto stop = f.stop();
    ASSERT_EQ(stop.status, 200u) << stop.body;
    EXPECT_GE(seconds_between(began, Clock::now()), 2.4);  // the drain was waited for
    EXPECT_EQ(body_of(stop)["final_fragments"], 3);
    const auto rows = f.stored();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(segment_texts(rows[0].segments),
              (std::vector<std::string>{"early", "late one", "late two"}));
}

TEST(CallSession, AStallIsDetectedAtTheNextTickAndANewPipelineTakesOverTheSameHistory) {
    // The first stream delivers 2 s of audio and then nothing; later streams deliver normally.
    Json script{{"results", {result(0.5, 0, "before the stall")}}};
    Fixture f({.script = script, .feed = paced_feed(20)});
    SseReader reader(f.port());
    ASSERT_TRUE(reader.wait_for_header(10s));
    ASSERT_EQ(f.start().status, 200u);
    const auto started = Clock::now();
    ASSERT_TRUE(reader.wait_for_events(1, 10s));
    // New connections say something else.
    ASSERT_EQ(f.stt->admin("POST", "/admin/script",
                           json_text(Json{{"results", {result(0.5, 1, "after the stall")}}}))
                  .status,
              200u);

    ASSERT_TRUE(f.log.wait_for("[session] reattached", 1, 20s));
    const auto watchdog = f.log.starting_with("[session] watchdog: ");
    ASSERT_EQ(watchdog.size(), 1u);
    // "[session] watchdog: 7.3s with no audio — device dropped, forcing reconnect"
    const std::string& line = watchdog[0].text;
    const double age = std::stod(line.substr(std::string("[session] watchdog: ").size()));
    EXPECT_GT(age, 6.0);
    EXPECT_LE(age, 8.6);
    EXPECT_NE(line.find("s with no audio \u2014 device dropped, forcing reconnect"),
              std::string::npos);
    // The audio stopped 2 s after the start: noticed at the first tick past 6 s of silence.
    const double noticed = seconds_between(started, watchdog[0].at);
    EXPECT_GE(noticed, 7.9);
    EXPECT_LE(noticed, 11.0);
    const auto drop = f.log.starting_with("[session] unexpected drop");
    const auto attempt = f.log.starting_with("[session] reattaching (attempt 1)");
    ASSERT_EQ(drop.size(), 1u);
    ASSERT_EQ(attempt.size(), 1u);
    const double pause = seconds_between(drop[0].at, attempt[0].at);
    EXPECT_GE(pause, 0.99);
    EXPECT_LE(pause, 1.6);

    ASSERT_TRUE(reader.wait_for_events(2, 10s));
    const auto stop = f.stop();
    ASSERT_EQ(stop.status, 200u);
    EXPECT_EQ(body_of(stop)["final_fragments"], 2);
    EXPECT_EQ(final_texts(reader),
              (std::vector<std::string>{"before the stall", "after the stall"}));
    EXPECT_EQ(segment_texts(f.stored()[0].segments),
              (std::vector<std::string>{"before the stall", "after the stall"}));
    EXPECT_EQ(f.machine->streams_opened(), 2u);
    EXPECT_EQ(f.machine->open_streams(), 0u);
    // Both connections, the replaced one too, are in the ledger, once each.
    const auto accepted = f.accepted_connections();
    EXPECT_EQ(accepted.size(), 2u);
    EXPECT_EQ(f.ledger_records().size(), accepted.size());
}

TEST(CallSession, AStreamThatEndsWithoutAStopIsReplacedInTheSameHistory) {
    Json script{{"results", {result(0.3, 0, "one")}}};
    Fixture f({.script = script});
    SseReader reader(f.port());
    ASSERT_TRUE(reader.wait_for_header(10s));
    ASSERT_EQ(f.start().status, 200u);
    ASSERT_TRUE(reader.wait_for_events(1, 10s));
    EXPECT_EQ(body_of(f.stt->admin("POST", "/admin/drop", "{}"))["dropped"], 1);

    ASSERT_TRUE(reader.wait_for_events(2, 15s));  // the new connection's "one"
    const auto stop = f.stop();
    ASSERT_EQ(stop.status, 200u);
    EXPECT_EQ(body_of(stop)["final_fragments"], 2);
    EXPECT_EQ(f.log.starting_with("[session] unexpected drop").size(), 1u);
    EXPECT_EQ(f.machine->streams_opened(), 2u);  // a new capture with the new stream
    EXPECT_EQ(f.machine->open_streams(), 0u);
    EXPECT_EQ(f.accepted_connections().size(), 2u);
    EXPECT_EQ(f.ledger_records().size(), 2u);
    EXPECT_EQ(f.stored()[0].segments.size(), 2u);
}

TEST(CallSession, ADeviceGoneForGoodIsRetriedAfter1_2_4_5_5SecondsUntilTheStop) {
    Fixture f({});
    ASSERT_EQ(f.start().status, 200u);
    // Unplugged: the device leaves the machine and the connection drops with it.
    f.unplug();
    f.stt->admin("POST", "/admin/drop", "{}");

    ASSERT_TRUE(f.log.wait_for("[session] reattach failed: ", 5, 30s));
    // In the sixth pause: the stop ends the supervisor without another attempt.
    std::this_thread::sleep_for(1s);
    const auto began = Clock::now();
    const auto stop = f.stop();
    EXPECT_LT(seconds_between(began, Clock::now()), 2.5);
    ASSERT_EQ(stop.status, 200u);
    std::this_thread::sleep_for(500ms);

    const auto drops = f.log.starting_with("[session] unexpected drop");
    const auto attempts = f.log.starting_with("[session] reattaching (attempt ");
    const auto failures = f.log.starting_with("[session] reattach failed: ");
    ASSERT_EQ(attempts.size(), 5u);
    ASSERT_EQ(drops.size(), 6u);
    EXPECT_EQ(failures.size(), 5u);
    const double expected[] = {1, 2, 4, 5, 5};
    for (std::size_t i = 0; i < 5; ++i) {
        const double pause = seconds_between(drops[i].at, attempts[i].at);
        EXPECT_GE(pause, expected[i] - 0.01) << "pause " << i;
        EXPECT_LE(pause, expected[i] + 0.6) << "pause " << i;
        EXPECT_EQ(failures[i].text, "[session] reattach failed: " + not_found_message());
    }
    // Each attempt rebuilt the aggregate once; nothing is open now.
    EXPECT_EQ(f.rebuilds(), 5u);
    EXPECT_EQ(f.machine->open_streams(), 0u);
    for (const auto& c : f.connections())
        EXPECT_FALSE(c["closed"].is_null()) << c.dump();
    EXPECT_EQ(f.ledger_records().size(), 1u);
}

TEST(CallSession, ANewSubscriberAfter600FinalsGetsTheFirst512) {
    Json results = Json::array();
    for (int i = 1; i <= 600; ++i)
        results.push_back(result(0.2, 0, "f" + std::to_string(i), true, i, 0.5));
    Fixture f({.script = Json{{"results", results}}});
    ASSERT_EQ(f.start().status, 200u);
    ASSERT_TRUE(eventually([&] { return f.journal_rows() == 600; }, 20s));

    SseReader reader(f.port());
    ASSERT_TRUE(reader.wait_for_events(512, 10s));
    const auto stop = f.stop();
    ASSERT_EQ(stop.status, 200u);
    EXPECT_EQ(body_of(stop)["final_fragments"], 600);
    ASSERT_TRUE(reader.wait_for_end(5s));
    const auto texts = final_texts(reader);
    ASSERT_EQ(texts.size(), 512u);
    for (std::size_t i = 0; i < texts.size(); ++i)
        EXPECT_EQ(texts[i], "f" + std::to_string(i + 1));
}

TEST(CallSession, AFailedStartAnswersWhyAndLeavesNothingOpen) {
    struct Case {
        std::string name;
        Fixture::Options options;
        std::function<void(Fixture&)> prepare;
        unsigned status;
        std::function<std::string(Fixture&)> detail;
        std::size_t streams_opened;
        std::size_t rebuilds;
    };
    const std::string prefix = "audio/STT start failed: ";
    const std::vector<Case> cases = {
        {"signed out", {.signed_in = false}, nullptr, 401,
         [](Fixture&) { return std::string("not logged in"); }, 0, 0},
        {"no key", {.with_key = false}, nullptr, 500,
         [&](Fixture&) { return prefix + "DEEPGRAM_API_KEY not set"; }, 1, 0},
        {"cap reached", {},
         [](Fixture& f) {
             f.settings.set("KOLMIR_DEEPGRAM_CAP_MINUTES", "10");
             kolmir::testing::write_file(
                 f.dir / "usage" / "deepgram_usage.jsonl",
                 "{\"ts\": \"2025-03-04T17:22:05\", \"minutes\": 10.5, \"model\": \"nova-3\", "
                 "\"session_id\": null}\n");
         },
         500,
         [&](Fixture& f) {
             return prefix + stt::ceiling_message(10.5, 0, 10,
                                                  stt::config_path_for_message(f.settings));
         },
         1, 0},
        {"device missing", {.device_present = false}, nullptr, 500,
         [&](Fixture&) { return prefix + not_found_message(); }, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f(c.options);
        if (c.prepare)
            c.prepare(f);
        const auto r = f.start();
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(body_of(r), (Json{{"detail", c.detail(f)}}));
        EXPECT_EQ(f.machine->streams_opened(), c.streams_opened);
        EXPECT_EQ(f.machine->open_streams(), 0u);
        EXPECT_EQ(f.rebuilds(), c.rebuilds);
        EXPECT_TRUE(f.accepted_connections().empty());
        // Not active: a stop finds no call, and a later start may begin one.
        EXPECT_EQ(f.stop().status, 400u);
    }
}

TEST(CallSession, ADeviceThatCannotBeOpenedIsRebuiltAndOpenedOnceMore) {
    Fixture f({.device_present = false});
    ScriptedDevice broken{DEVICE, 3, 48000, {}, "Device unavailable [PaErrorCode -9985]", {},
                          paced_feed()};
    f.machine->add_device(broken);
    const auto r = f.start();
    EXPECT_EQ(r.status, 500u);
    const std::string open_error =
        "Failed to open audio device 'Call Input': Device unavailable [PaErrorCode -9985]";
    EXPECT_EQ(body_of(r), (Json{{"detail", "audio/STT start failed: " + open_error}}));
    const auto retried = f.log.starting_with("[session] open failed (");
    ASSERT_EQ(retried.size(), 1u);
    EXPECT_EQ(retried[0].text,
              "[session] open failed (" + open_error + "); rebuilding device and retrying once");
    EXPECT_EQ(f.rebuilds(), 1u);
    EXPECT_EQ(f.machine->open_streams(), 0u);
}

TEST(CallSession, ShutdownStoresTheRunningCallWithoutUploadingIt) {
    Json script{{"results", {result(0.3, 0, "said before the exit", true, 0.1, 0.2)}}};
    Fixture f({.script = script});
    SseReader reader(f.port());
    ASSERT_TRUE(reader.wait_for_header(10s));
    ASSERT_EQ(f.start().status, 200u);
    ASSERT_TRUE(reader.wait_for_events(1, 10s));

    const auto began = Clock::now();
    EXPECT_TRUE(f.shutdown());  // every request, the event stream too, finished in time
    EXPECT_LT(seconds_between(began, Clock::now()), 4.0);
    EXPECT_TRUE(reader.wait_for_end(1s));
    const auto rows = f.stored();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].status, "queued");
    EXPECT_EQ(rows[0].attempts, 0);  // not uploaded: the next start's sync does that
    EXPECT_EQ(segment_texts(rows[0].segments), std::vector<std::string>{"said before the exit"});
    EXPECT_EQ(f.journal_rows(), 0u);
    EXPECT_EQ(f.machine->open_streams(), 0u);
    EXPECT_EQ(f.ledger_records().size(), 1u);
    bool logged = false;
    for (const auto& line : f.log.starting_with("[session] call "))
        logged = logged || line.text.find(" stored at shutdown as submission ") != std::string::npos;
    EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace kolmir::call::testing
