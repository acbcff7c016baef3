// The call session over scripted devices and the scripted speech-to-text stand-in: start, the
// transcript, the fan-out, the self-healing with its timing, the stop and the failure rows.
// Waits of seconds are real here (the watchdog ticks every 2 s).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <sstream>

#include "audio/audio_layer.h"
#include "call/call_journal.h"
#include "call/call_session.h"
#include "kolmir/settings.h"
#include "kolmir/test_support.h"
#include "scripted_backend.h"
#include "stt/usage_ledger.h"
#include "stt_stand_in.h"
#include "transcript_buffer.h"

namespace kolmir::call {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using audio::testing::constant_feed;
using audio::testing::ScriptedDevice;
using audio::testing::ScriptedFeed;
using audio::testing::ScriptedMachine;
using kolmir::testing::read_file;
using kolmir::testing::TempDir;
using stt::testing::run_on_loop;
using stt::testing::SttStandIn;
using stt::testing::wait_until;
using Clock = std::chrono::steady_clock;

// Runs a real call session against a scripted audio device and a local speech-to-text server, and
// checks what comes out: history, segments, event streams, ledger records and journal rows. A test
// first scripts the server's results, each released at a given second of the audio it has
// received, then adds the device, builds the session and drives it from a coroutine on the
// fixture's loop. Fragments flow from the server into the history and the subscriber queues; the
// stop drains the last ones and ends the streams. Device rebuilds run on another pool, so their
// times are kept under a mutex. Checks placed after the loop has returned see the finished call.
Json result(double at, int channel, const std::string& text, bool is_final, double start = 0.1,
            double duration = 0.2) {
    return Json{
        {"at", at},       {"channel", channel},   {"transcript", text}, {"is_final", is_final},
        {"start", start}, {"duration", duration}, {"confidence", 0.9}};
}

std::vector<std::string> texts_of(const std::vector<StoredFragment>& history) {
    std::vector<std::string> out;
    for (const auto& f : history)
        out.push_back(f.text);
    return out;
}

// The error must not be null, since rethrowing a null exception_ptr is undefined; the caller
// asserts that first. Something not derived from std::exception would pass through to the test.
std::string message_of(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    }
}

// Holds everything a session refers to. Members are destroyed in reverse order, so the session
// declared last goes before the loop and the pools, and the temporary directory declared first
// goes after whatever still writes into it.
class CallSessionTest : public ::testing::Test {
  protected:
    CallSessionTest() {
        // Home and usage log are moved into the temporary directory, so a run neither reads nor
        // extends the user's own files there.
        settings.set("HOME", (dir / "home").string());
        settings.set("KOLMIR_USAGE_LOG_DIR", (dir / "usage").string());
        settings.set("DEEPGRAM_API_KEY", SttStandIn::API_KEY);
    }
    ~CallSessionTest() override {
        session.reset();  // captures go before the layer, the layer before the loop
        audio.reset();
        // The variable belongs to the whole process and names a file in this test's directory;
        // left set, it would follow later tests after that file is gone.
        unsetenv("SSL_CERT_FILE");
    }

    // Must run before the call starts: the session finds the server through the setting, and TLS
    // accepts its certificate only through the CA bundle named in the environment.
    void start_stand_in(Json results) {
        SttStandIn::Options options;
        options.script = Json{{"results", std::move(results)}};
        stand_in = std::make_unique<SttStandIn>(dir.path(), std::move(options));
        setenv("SSL_CERT_FILE", stand_in->ca_bundle().c_str(), 1);
        settings.set("KOLMIR_DEEPGRAM_URL", stand_in->url());
    }
    // The default feed gives two channels in blocks of 100 ms, at 0.1 and -0.1. Tests later remove
    // the device by its name, "Call Input".
    void add_call_input(ScriptedFeed feed = constant_feed({0.1f, -0.1f}, 100ms)) {
        ScriptedDevice device;
        device.name = "Call Input";
        device.feed = std::move(feed);
        machine->add_device(std::move(device));
    }
    // An earlier session has to be reset before this is called again: assigning the new audio
    // layer destroys the old one, and captures must be gone by then. A null journal means the call
    // is not journaled.
    CallSession& make_session(CallJournal* journal = nullptr) {
        audio = std::make_unique<audio::AudioLayer>(settings, machine->factory());
        CallEnvironment env{loop,
                            worker,
                            remote,
                            *audio,
                            settings,
                            ledger,
                            journal,
                            [this] {
                                {
                                    std::lock_guard lock(rebuild_mutex);
                                    rebuild_times.push_back(Clock::now());
                                }
                                // Called after the lock is released, so a hook may itself call
                                // rebuilds() without deadlocking on the mutex.
                                if (on_rebuild)
                                    on_rebuild();
                                return health::FixResult{true, "rebuilt", false, std::nullopt};
                            },
                            {}};
        session = std::make_unique<CallSession>(std::move(env));
        return *session;
    }
    // Counts the non-empty lines of the ledger file, one per record. A file that does not exist
    // yet counts as zero, because a call that never connected may leave none.
    std::size_t ledger_records() {
        const auto path = dir / "usage" / stt::LEDGER_FILE_NAME;
        if (!std::filesystem::exists(path))
            return 0;
        std::istringstream text(read_file(path));
        std::size_t n = 0;
        for (std::string line; std::getline(text, line);)
            n += line.empty() ? 0 : 1;
        return n;
    }
    // Returns a copy taken under the lock, since the rebuild callback may append from the remote
    // pool while a test on the loop looks at the times.
    std::vector<Clock::time_point> rebuilds() {
        std::lock_guard lock(rebuild_mutex);
        return rebuild_times;
    }
    // Starts a call and fails the test when it does not start.
    asio::awaitable<void> start_call() {
        // Named before the co_await: g++ 12 mis-copies a braced temporary into a coroutine's
        // by-value parameter (a string's storage then points into the caller's frame).
        const CallLabels labels{"me@example.test", "Mac"};
        const Json started = co_await session->start(entity, labels);
        // EXPECT rather than ASSERT: a fatal assertion expands to a plain return, which a
        // coroutine may not contain. After a failure the test therefore runs on, and coroutine
        // bodies here leave with co_return where going on would be invalid.
        EXPECT_TRUE(started.value("ok", false)) << started.dump();
    }

    TempDir dir;
    Settings settings;
    // Constructed before the constructor's body sets KOLMIR_USAGE_LOG_DIR, so the record counts
    // depend on the ledger looking that setting up later, when it writes.
    stt::UsageLedger ledger{settings, dir / "app" / "bin"};
    asio::io_context loop;
    asio::thread_pool worker{2};
    asio::thread_pool remote{2};
    std::shared_ptr<ScriptedMachine> machine = ScriptedMachine::create();
    std::unique_ptr<audio::AudioLayer> audio;
    std::unique_ptr<SttStandIn> stand_in;
    std::mutex rebuild_mutex;
    std::vector<Clock::time_point> rebuild_times;  // guarded by rebuild_mutex
    std::function<void()> on_rebuild;              // runs on the remote pool
    const std::string entity = "entity-1";
    const std::string other_entity = "entity-2";
    const CallLabels no_labels;
    std::unique_ptr<CallSession> session;
};

TEST_F(CallSessionTest, StartTwiceIsRefusedAndTheFirstCallGoesOn) {
    start_stand_in(Json::array({result(0.5, 0, "first", true), result(1.5, 0, "second", true)}));
    add_call_input();
    CallSession& call = make_session();
    run_on_loop(loop, [&]() -> asio::awaitable<void> {
        // Two starts at once: only one brings a pipeline up.
        Json answers[2];
        int finished = 0;
        // A coroutine's parameters live in its frame (a lambda's captures would not).
        auto one = [](CallSession& session_, const std::string& entity_, const CallLabels& labels_,
                      Json& answer, int& count) -> asio::awaitable<void> {
            answer = co_await session_.start(entity_, labels_);
            ++count;
        };
        // Both starts are queued on the loop before either runs, so the second arrives while the
        // first is still bringing the pipeline up, not after it is active.
        for (auto& answer : answers)
            asio::co_spawn(loop, one(call, entity, no_labels, answer, finished), asio::detached);
        auto both_done = [&] { return finished == 2; };
        // Both coroutines write into locals of this one through references, so it has to wait for
        // them before it can finish.
        EXPECT_TRUE(co_await wait_until(both_done, 20s));
        // Exactly one may succeed; which one is left open, and the next line picks out the loser.
        EXPECT_TRUE(answers[0].value("ok", false) != answers[1].value("ok", false));
        const Json& refused = answers[0].value("ok", false) ? answers[1] : answers[0];
        EXPECT_EQ(refused, (Json{{"ok", false}, {"error", "session already active"}}));
        EXPECT_EQ(machine->streams_opened(), 1u);

        // A start during the running call changes nothing.
        const auto call_id = call.call_id();
        const Json again = co_await call.start(other_entity, no_labels);
        EXPECT_EQ(again, (Json{{"ok", false}, {"error", "session already active"}}));
        EXPECT_EQ(call.call_id(), call_id);
        EXPECT_EQ(call.entity_id().value_or(""), "entity-1");
        auto two = [&] { return call.history().size() == 2; };
        // "second" is due 1.5 s into the audio. Its arrival shows that the first call's pipeline
        // kept running through the refused starts.
        EXPECT_TRUE(co_await wait_until(two, 10s));
        EXPECT_TRUE(call.is_active());
        const Json stopped = co_await call.stop();
        EXPECT_EQ(stopped["final_fragments"], 2);
        // The same id as before the refused start: a refusal neither replaces the call nor
        // renumbers it.
        EXPECT_EQ(stopped["call_id"], *call_id);
    });
    EXPECT_EQ(machine->streams_opened(), 1u);
    EXPECT_EQ(machine->open_streams(), 0u);
}

TEST_F(CallSessionTest, StopWithNoCall) {
    add_call_input();
    CallSession& call = make_session();
    run_on_loop(loop, [&]() -> asio::awaitable<void> {
        // The refusal comes back as a value and nothing is thrown, unlike a start that fails on
        // its device, key or cap.
        const Json stopped = co_await call.stop();
        EXPECT_EQ(stopped, (Json{{"ok", false}, {"error", "no active session"}}));
    });
}

TEST_F(CallSessionTest, FragmentsBecomeHistoryAndSegmentsInArrivalOrder) {
    // Three finals, five interims; a zero start and end; a third channel.
    start_stand_in(Json::array({
        result(0.3, 0, "i1", false),
        result(0.4, 0, "alpha", true, 0.2, 0.3),
        result(0.5, 1, "i2", false),
        result(0.6, 1, "beta", true, 0.0, 0.0),
        result(0.7, 0, "i3", false),
        result(0.8, 1, "i4", false),
        result(0.9, 0, "i5", false),
        result(1.0, 2, "gamma", true, 0.5, 0.25),
    }));
    add_call_input();
    CallSession& call = make_session();
    std::vector<std::string> seen;  // the subscriber's events
    run_on_loop(loop, [&]() -> asio::awaitable<void> {
        co_await start_call();
        // Subscribed right after the start, ahead of the first result at 0.3 s. Interims are not
        // kept in the history, so a stream opened later could not be given "i1".
        auto queue = call.subscribe();  // sees interims too
        auto three = [&] { return call.history().size() == 3; };
        EXPECT_TRUE(co_await wait_until(three, 15s));
        const Json stopped = co_await call.stop();
        EXPECT_EQ(stopped["final_fragments"], 3);
        // Events queued before the stop can still be read after it; the empty value marks the end
        // only once they are used up.
        for (;;) {
            auto event = co_await queue->next();
            if (!event)
                break;
            seen.push_back(**event);
        }
    });
    EXPECT_EQ(texts_of(call.history()), (std::vector<std::string>{"alpha", "beta", "gamma"}));
    // Every fragment, interims too, went to the subscriber in arrival order.
    ASSERT_EQ(seen.size(), 8u);
    EXPECT_NE(seen[0].find("\"i1\""), std::string::npos);
    EXPECT_NE(seen[1].find("\"alpha\""), std::string::npos);
    // The live event has the same bytes as one built from the stored fragment, so a replay from
    // the history looks no different to a page.
    EXPECT_EQ(seen[1], fragment_to_sse(call.history()[0]));
    EXPECT_NE(seen[7].find("\"gamma\""), std::string::npos);

    const Json segments = call.finalize_segments();
    ASSERT_EQ(segments.size(), 3u);
    // The end is start plus duration: 0.2 + 0.3 gives 0.5. Server channel 0 is "team", 1 is "me",
    // and 2 gets the name "ch2".
    EXPECT_EQ(segments[0].dump(),
              R"({"channel":0,"speaker":"team","text":"alpha","ts_start":0.2,"ts_end":0.5,)"
              R"("confidence":0.9})");
    EXPECT_EQ(segments[1]["channel"], 1);
    EXPECT_EQ(segments[1]["speaker"], "me");
    EXPECT_EQ(segments[2]["channel"], 0);
    // The third channel keeps its own speaker name, but its segment is filed under channel 0, as
    // anything other than "me" is.
    EXPECT_EQ(segments[2]["speaker"], "ch2");
    EXPECT_EQ(segments[2]["text"], "gamma");

    // "beta" came with start and end 0: both are the seconds since the call's start.
    const StoredFragment& beta = call.history()[1];
    EXPECT_GT(beta.ts_start, 0.0);
    EXPECT_LT(beta.ts_start, 5.0);
    // Equal because both ends take the same elapsed time; two separate clock readings could
    // differ. The next check shows that the value is already rounded to milliseconds.
    EXPECT_EQ(beta.ts_start, beta.ts_end);
    EXPECT_EQ(beta.ts_start, stt::round_to(beta.ts_start, 3));
    ASSERT_TRUE(call.started_at() && call.ended_at());
    EXPECT_LT(beta.ts_start, *call.ended_at() - *call.started_at());
}

TEST_F(CallSessionTest, ZeroStartIsTheElapsedTimeAtArrival) {
    start_stand_in(Json::array({result(0.6, 0, "now", true, 0.0, 0.0)}));
    add_call_input();
    audio = nullptr;
    CallSession* call = nullptr;
    double arrival_elapsed = -1;
    {
        audio = std::make_unique<audio::AudioLayer>(settings, machine->factory());
        // Built by hand instead of through make_session because this test needs the last callback,
        // which gets the fragment and notes the elapsed time at that moment.
        CallEnvironment env{loop,
                            worker,
                            remote,
                            *audio,
                            settings,
                            ledger,
                            nullptr,
                            [] { return health::FixResult{}; },
                            [&](const StoredFragment&) {
                                // Reads the fixture's session, which is assigned only after this
                                // environment is built. That works because fragments come only
                                // once a call has started.
                                arrival_elapsed = wall_clock_now() - *session->started_at();
                            }};
        session = std::make_unique<CallSession>(std::move(env));
        call = session.get();
    }
    run_on_loop(loop, [&]() -> asio::awaitable<void> {
        co_await start_call();
        auto one = [&] { return call->history().size() == 1; };
        EXPECT_TRUE(co_await wait_until(one, 10s));
        co_await call->stop();
    });
    ASSERT_EQ(call->history().size(), 1u);
    // The 5 ms allowance covers rounding to milliseconds, at most 0.5 ms, and the short time
    // between the session's clock reading and the callback's.
    EXPECT_NEAR(call->history()[0].ts_start, arrival_elapsed, 0.005);
    EXPECT_NEAR(call->history()[0].ts_end, arrival_elapsed, 0.005);
}

TEST_F(CallSessionTest, StallIsDetectedAtTheNextTickAndTheCallGoesOnInTheSameHistory) {
    // Every connection hears "heard" 0.3 s into its audio; the device delivers 1 s, then stalls.
    start_stand_in(Json::array({result(0.3, 0, "heard", true)}));
    // Ten blocks of 100 ms make the 1 s of audio. "heard" at 0.3 s falls well inside it, so each
    // of the two connections delivers it once before the device goes quiet.
    add_call_input(constant_feed({0.1f, -0.1f}, 100ms, 10));
    CallSession& call = make_session();
    Clock::time_point started;
    Clock::time_point reattached;
    run_on_loop(
        loop,
        [&]() -> asio::awaitable<void> {
            co_await start_call();
            started = Clock::now();
            const auto call_id = call.call_id();
            auto second_stream = [&] { return machine->streams_opened() == 2; };
            EXPECT_TRUE(co_await wait_until(second_stream, 15s));
            // An open device stream is only part of a pipeline, so the time is taken when the
            // session reports the whole of it up again.
            auto up = [&] { return call.pipeline_up(); };
            EXPECT_TRUE(co_await wait_until(up, 5s));
            reattached = Clock::now();
            auto two = [&] { return call.history().size() == 2; };
            EXPECT_TRUE(co_await wait_until(two, 10s));
            EXPECT_EQ(call.call_id(), call_id);
            EXPECT_TRUE(call.is_active());
            co_await call.stop();
        },
        60s);
    EXPECT_EQ(texts_of(call.history()), (std::vector<std::string>{"heard", "heard"}));
    // The last chunk came ~1 s in; at the tick of 8 s it is 7 s old; 1 s of pause follows.
    const double up_after = std::chrono::duration<double>(reattached - started).count();
    // Expected is about 9 s: the tick at 8 s plus the 1 s pause. The bounds exclude the
    // neighbouring ticks, as detection at 6 s would give about 7 s and at 10 s about 11 s.
    EXPECT_GT(up_after, 8.5);
    EXPECT_LT(up_after, 10.5);
    EXPECT_EQ(machine->open_streams(), 0u);
    // Both connections, the replaced one too, are in the ledger.
    EXPECT_EQ(stand_in->connections()["connections"].size(), 2u);
    EXPECT_EQ(ledger_records(), 2u);
}

TEST_F(CallSessionTest, DeviceGoneForGoodIsRetriedWithBackOffUntilTheStop) {
    start_stand_in(Json::array());
    add_call_input();
    CallSession& call = make_session();
    Clock::time_point dropped;
    run_on_loop(
        loop,
        [&]() -> asio::awaitable<void> {
            co_await start_call();
            // The device goes away and the connection with it: the pass ends at once.
            machine->remove_device("Call Input");
            dropped = Clock::now();
            // Dropped only after the device is gone. In the other order the first retry could
            // still find the device and bring the call back up.
            stand_in->admin("POST", "/admin/drop", "{}");
            // The fifth rebuild is due 1 + 2 + 4 + 5 + 5 = 17 s after the drop, well within the 30
            // s limit.
            auto five = [&] { return rebuilds().size() == 5; };
            EXPECT_TRUE(co_await wait_until(five, 30s));
            // A stop during the pause after the fifth attempt: no sixth.
            asio::steady_timer pause(loop, 1s);
            // One second into a pause of five, so the stop has to interrupt the waiting. The count
            // of exactly five further down shows that no other attempt followed.
            co_await pause.async_wait(asio::use_awaitable);
            const Json stopped = co_await call.stop();
            EXPECT_TRUE(stopped.value("ok", false));
            EXPECT_FALSE(call.is_active());
        },
        60s);
    const auto times = rebuilds();
    ASSERT_EQ(times.size(), 5u);
    // The first attempt follows the drop by 1 s, then 2, 4, 5, 5 s apart.
    std::vector<double> gaps;
    auto previous = dropped;
    for (const auto& t : times) {
        gaps.push_back(std::chrono::duration<double>(t - previous).count());
        previous = t;
    }
    // The pause doubles up to a ceiling of 5 s: 1, 2, 4, then 5 where doubling would give 8.
    // Neighbouring steps differ by at least 1 s, so a tolerance of 0.4 s still tells them apart.
    const double expected[] = {1, 2, 4, 5, 5};
    for (std::size_t i = 0; i < 5; ++i)
        EXPECT_NEAR(gaps[i], expected[i], 0.4) << "gap " << i;
    EXPECT_EQ(machine->open_streams(), 0u);
    EXPECT_FALSE(call.pipeline_up());
    // Five attempts without a device added no record, so a retry that never connects costs nothing
    // in the ledger.
    EXPECT_EQ(ledger_records(), 1u);  // the one connection of the call, closed
}

TEST_F(CallSessionTest, LateSubscriberGetsTheFirst512AndThenOnlyWhatFits) {
    Json results = Json::array();
    // All 600 are due at the same 0.1 s, which fills the history past the queue's capacity
    // quickly; "late" at 1.0 s then tests a queue that is already full.
    for (int i = 0; i < 600; ++i)
        results.push_back(result(0.1, 0, "f" + std::to_string(i), true));
    results.push_back(result(1.0, 0, "late", true));
    start_stand_in(std::move(results));
    add_call_input();
    CallSession& call = make_session();
    run_on_loop(loop, [&]() -> asio::awaitable<void> {
        co_await start_call();
        // At least 600, not exactly: on a slow run "late" may already be in when the condition is
        // checked, and the results below hold in that case too.
        auto all = [&] { return call.history().size() >= 600; };
        EXPECT_TRUE(co_await wait_until(all, 15s));
        auto queue = call.subscribe();
        EXPECT_EQ(queue->size(), SUBSCRIBER_CAPACITY);
        auto late = [&] { return call.history().size() == 601; };
        EXPECT_TRUE(co_await wait_until(late, 10s));
        EXPECT_EQ(queue->size(), SUBSCRIBER_CAPACITY);  // full: "late" missed it
        co_await call.stop();
        std::vector<std::string> events;
        for (;;) {
            // The end mark has to get through although the queue was full at the stop; if it
            // needed a free slot, this loop would never finish.
            auto event = co_await queue->next();
            if (!event)
                break;
            events.push_back(**event);
        }
        EXPECT_EQ(events.size(), SUBSCRIBER_CAPACITY);
        // The indexed checks below need the full number of events, and a failed EXPECT does not
        // stop the coroutine.
        if (events.size() != SUBSCRIBER_CAPACITY)
            co_return;
        EXPECT_EQ(events.front(), fragment_to_sse(call.history()[0]));
        // Index 511 is the 512th fragment, "f511". The replay keeps the oldest and drops the
        // overflow, here "f512" to "f599" and then "late".
        EXPECT_EQ(events.back(), fragment_to_sse(call.history()[511]));
    });
}

TEST_F(CallSessionTest, StreamOpenedBeforeTheCallEndsWhenItStops) {
    start_stand_in(Json::array({result(0.3, 0, "hello", true)}));
    add_call_input();
    CallSession& call = make_session();
    run_on_loop(loop, [&]() -> asio::awaitable<void> {
        // With no call and no history the queue starts empty, yet it stays registered and is fed
        // by the call that starts next.
        auto queue = call.subscribe();
        EXPECT_EQ(queue->size(), 0u);
        co_await start_call();
        auto one = [&] { return call.history().size() == 1; };
        EXPECT_TRUE(co_await wait_until(one, 10s));
        EXPECT_FALSE(queue->ended());
        co_await call.stop();
        // The queue counts as ended while "hello" is still unread, so ended() does not mean empty:
        // a reader must go on until next() gives no value.
        EXPECT_TRUE(queue->ended());
        auto first = co_await queue->next();
        EXPECT_TRUE(first.has_value());
        if (!first)
            co_return;
        EXPECT_NE((*first)->find("\"hello\""), std::string::npos);
        EXPECT_FALSE((co_await queue->next()).has_value());
        // Ended streams are dropped from the session's list, so subscribers do not pile up from
        // call to call.
        EXPECT_EQ(call.subscriber_count(), 0u);
    });
}

TEST_F(CallSessionTest, FinalsDrainedAtTheStopAreCountedAndJournaled) {
    // "last" is held back until "CloseStream": it arrives during the stop's drain.
    start_stand_in(Json::array({result(0.3, 0, "one", true), result(0.5, 1, "two", true),
                                Json{{"at", "close"},
                                     {"channel", 0},
                                     {"transcript", "last"},
                                     {"is_final", true},
                                     {"start", 0.9},
                                     {"duration", 0.1},
                                     {"confidence", 0.8}}}));
    add_call_input();
    TranscriptBuffer buffer(dir / "buffer.db");
    std::optional<CallJournal> journal(std::in_place, buffer);
    // The session keeps this pointer and is destroyed in the fixture's destructor, after the
    // test's locals. The call must therefore be stopped before the journal goes.
    CallSession& call = make_session(&*journal);
    Json stopped;
    run_on_loop(loop, [&]() -> asio::awaitable<void> {
        co_await start_call();
        auto two = [&] { return call.history().size() == 2; };
        EXPECT_TRUE(co_await wait_until(two, 10s));
        stopped = co_await call.stop();
    });
    // Two finals were in before the stop; the third comes during the drain, so the count has to be
    // taken after it.
    EXPECT_EQ(stopped["final_fragments"], 3);
    EXPECT_EQ(texts_of(call.history()), (std::vector<std::string>{"one", "two", "last"}));
    journal->wait_idle();
    EXPECT_EQ(journal->written(), 3u);
    const auto calls = buffer.journaled_calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].call_id, *call.call_id());
    EXPECT_EQ(calls[0].entity_id, "entity-1");
    EXPECT_EQ(calls[0].submitter_email, "me@example.test");
    EXPECT_EQ(calls[0].source_device, "Mac");
    EXPECT_EQ(calls[0].captured_start, *call.started_wall_iso());
    // The journaled segments equal those of a normal stop, so a call recovered from the journal
    // yields the same transcript content.
    EXPECT_EQ(calls[0].segments, call.finalize_segments());
    journal.reset();
}

// The failure rows of a start: what is thrown, how often the device is rebuilt, and that
// nothing stays open.
TEST_F(CallSessionTest, FailedStartsReleaseEverything) {
    start_stand_in(Json::array());
    struct Case {
        const char* name;
        std::function<void()> arrange;
        // Compared as the whole message, not searched for as a part of it.
        std::string error_contains;
        std::size_t rebuilds;
        std::size_t streams_opened;
    };
    const std::string not_found =
        "Audio input device 'Call Input' not found. Open the Setup & Health panel in KOLMIR to "
        "pick from available devices, or set KOLMIR_AUDIO_DEVICE env var. Visible 2+ channel "
        "inputs: 'Other Mic'";
    // The stream counts show the order of a start: the device is opened before the key and the cap
    // are checked, so those two rows open one stream that must be closed again. A missing device
    // opens none and is rebuilt once, and the start fails when it is still absent afterwards.
    const Case cases[] = {
        {"no key", [&] { settings.unset("DEEPGRAM_API_KEY"); }, "DEEPGRAM_API_KEY not set", 0, 1},
        {"device missing",
         [&] {
             machine->remove_device("Call Input");
             // A second input under another name gives the message something to list, which proves
             // that it reports the devices visible at that moment.
             ScriptedDevice other;
             other.name = "Other Mic";
             other.feed = constant_feed({0, 0}, 100ms);
             machine->add_device(other);
         },
         not_found, 1, 0},
        {"cap reached",  // last: its ledger record stays
         [&] {
             settings.set("KOLMIR_DEEPGRAM_CAP_MINUTES", "1");
             // Logs 2 against a cap of 1, so the cap is already passed when the start checks it.
             ledger.log_session(2.0, "nova-3");
         },
         stt::ceiling_message(2.0, 0.0, 1.0, stt::config_path_for_message(settings)), 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new machine for each row sets the stream counters back to zero. The key and the cap
        // below are reset too, undoing what the previous row arranged.
        machine = ScriptedMachine::create();
        add_call_input();
        settings.set("DEEPGRAM_API_KEY", SttStandIn::API_KEY);
        settings.unset("KOLMIR_DEEPGRAM_CAP_MINUTES");
        {
            std::lock_guard lock(rebuild_mutex);
            rebuild_times.clear();
        }
        c.arrange();
        // The old session goes before make_session replaces the audio layer it used.
        session.reset();
        CallSession& call = make_session();
        std::exception_ptr error;
        run_on_loop(loop, [&]() -> asio::awaitable<void> {
            try {
                co_await call.start(entity, no_labels);
            } catch (...) {
                // Kept in a variable outside the coroutine so that the checks can run after the
                // loop has finished, when everything the failed start had to release must be gone.
                error = std::current_exception();
            }
        });
        ASSERT_TRUE(error);
        const std::string text = message_of(error);
        EXPECT_EQ(text, c.error_contains);
        EXPECT_EQ(rebuilds().size(), c.rebuilds);
        EXPECT_EQ(machine->streams_opened(), c.streams_opened);
        EXPECT_EQ(machine->open_streams(), 0u);
        EXPECT_FALSE(call.is_active());
        // A failed start leaves no start time behind, so the session looks as if no call had been
        // tried.
        EXPECT_FALSE(call.started_at().has_value());
    }
}

TEST_F(CallSessionTest, MissingDeviceIsRebuiltOnceAndTheCallStarts) {
    start_stand_in(Json::array());
    // The rebuild brings the aggregate back, as the simulated Mac's aggregate_created does.
    on_rebuild = [this] { add_call_input(); };
    CallSession& call = make_session();
    run_on_loop(loop, [&]() -> asio::awaitable<void> {
        co_await start_call();
        EXPECT_TRUE(call.is_active());
        co_await call.stop();
    });
    EXPECT_EQ(rebuilds().size(), 1u);
    EXPECT_EQ(machine->streams_opened(), 1u);
    EXPECT_EQ(machine->open_streams(), 0u);
}


// Drains `queue` into `events` until its end mark (runs beside the test on the loop).
asio::awaitable<void> collect(std::shared_ptr<SubscriberQueue> queue,
                              std::vector<std::string>& events) {
    // The queue is held by value, which keeps it alive for as long as this coroutine runs
    // detached. The vector is only referenced, so it must outlive the coroutine, and its owner has
    // to make sure the stream ends.
    for (;;) {
        auto event = co_await queue->next();
        if (!event)
            co_return;
        events.push_back(**event);
    }
}

std::vector<std::string> named(const std::vector<std::string>& events, const std::string& name) {
    std::vector<std::string> out;
    for (const auto& e : events) {
        // Looks for the name at position 0 only, with its newline, so a longer name starting the
        // same way does not match. Transcript events begin with "data:" and are left out.
        if (e.rfind("event: " + name + "\n", 0) == 0)
            out.push_back(e);
    }
    return out;
}

bool has(const std::vector<std::string>& events, const std::string& event) {
    return std::find(events.begin(), events.end(), event) != events.end();
}

TEST_F(CallSessionTest, LevelsAndSilenceAlertsReachTheStreamsButNotTheTranscript) {
    // Ten times real time: the call's audio is a tone on "team" throughout, silence on "me" for
    // its first 40 s, then a tone there too.
    start_stand_in(Json::array({result(0.5, 0, "hello", true)}));
    ScriptedFeed feed;
    feed.pace = 10ms;
    // Samples are interleaved, so a frame starts at f * channels with "team" first and "me" next;
    // the feed needs at least two channels. Block k covers 100 ms of audio, so 400 blocks are the
    // 40 s of silence, over in about 4 s of real time.
    feed.block = [](std::size_t k, std::size_t frames, int channels) {
        std::vector<float> samples(frames * static_cast<std::size_t>(channels), 0.0f);
        for (std::size_t f = 0; f < frames; ++f) {
            samples[f * static_cast<std::size_t>(channels)] = 0.1f;
            samples[f * static_cast<std::size_t>(channels) + 1] = k < 400 ? 0.0f : 0.1f;
        }
        // A value is returned for every block, so this device does not run dry and the watchdog
        // has no stall to act on.
        return std::optional<std::vector<float>>(std::move(samples));
    };
    add_call_input(std::move(feed));
    CallSession& call = make_session();

    const std::string silent_me = alert_to_sse(
        {"me", "silent", 30, "Your microphone has been silent for 30 s \u2014 is it muted?"});
    const std::string me_ok = alert_to_sse({"me", "ok", 0, ""});
    std::vector<std::string> early;  // subscribed before the call
    std::vector<std::string> late;   // subscribed while the alert stands
    std::vector<std::string> after;  // subscribed once the call has ended
    run_on_loop(loop, [&]() -> asio::awaitable<void> {
        asio::co_spawn(loop, collect(call.subscribe(), early), asio::detached);
        co_await start_call();
        // Waits for "hello" as well as the alert, because the late stream is expected to replay
        // the transcript before the standing alert.
        auto alerted = [&] { return has(early, silent_me) && !call.history().empty(); };
        EXPECT_TRUE(co_await wait_until(alerted, 20s));
        // Has to happen while the alert stands: it comes at 30 s of audio and the tone at 40 s,
        // which leaves about one real second at this pace.
        asio::co_spawn(loop, collect(call.subscribe(), late), asio::detached);
        auto cleared = [&] { return has(early, me_ok); };
        EXPECT_TRUE(co_await wait_until(cleared, 20s));
        co_await call.stop();
        auto quiet = call.subscribe();
        // Needed because the call has already stopped and no later stop will end this stream;
        // without it the collecting below would wait forever.
        call.close_for_shutdown();  // ends the idle stream, so its collector finishes
        co_await collect(quiet, after);
    });

    // Levels of each 200 ms: "me" at the floor until its tone starts, then the tone's -20 dBFS.
    const auto levels = named(early, "levels");
    ASSERT_GE(levels.size(), 10u);
    // An amplitude of 0.1 is 20 * log10(0.1) = -20 dBFS. Silence has no finite level in decibels,
    // so it is reported as the floor of -90.
    EXPECT_EQ(levels.front(), "event: levels\ndata: {\"team\": -20.0, \"me\": -90.0}\n\n");
    EXPECT_EQ(levels.back(), "event: levels\ndata: {\"team\": -20.0, \"me\": -20.0}\n\n");
    // One alert when "me" had been silent 30 s, one clearing after its tone: nothing for "team".
    EXPECT_EQ(named(early, "alert"), (std::vector<std::string>{silent_me, me_ok}));
    // A stream opened while the alert stood: the transcript so far, then the standing alert.
    ASSERT_GE(late.size(), 2u);
    EXPECT_EQ(late[0], fragment_to_sse(call.history().at(0)));
    EXPECT_EQ(late[1], silent_me);
    // The late stream shows the alert once, from the replay on subscribing, and then receives the
    // live clearing like the early one.
    EXPECT_EQ(named(late, "alert"), (std::vector<std::string>{silent_me, me_ok}));
    // The call is over (its transcript is still replayed until it is stored): no alert stands,
    // and the transcript holds only what was said.
    EXPECT_EQ(after, (std::vector<std::string>{fragment_to_sse(call.history().at(0))}));
    EXPECT_EQ(texts_of(call.history()), (std::vector<std::string>{"hello"}));
    EXPECT_EQ(call.finalize_segments().size(), 1u);
}

}  // namespace
}  // namespace kolmir::call
