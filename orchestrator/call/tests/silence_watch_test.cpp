// The silent-channel alerts over scripted level sequences: the exact events, in order, and the
// 200 ms window at which each one comes; the bytes of the named events.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <variant>
#include <vector>

#include "call/call_types.h"
#include "call/silence_watch.h"

namespace kolmir::call {
namespace {

// In these scripts this level builds up a silent stretch, and SPEECH is the level that both ends a
// stretch and clears an alert.
constexpr double SILENCE = -90.0;
constexpr double HUM = -65.0;  // not silent, not sound enough to clear
constexpr double SPEECH = -25.0;

// `seconds` of windows with these levels, or a new pipeline.
struct Stretch {
    // Fractions are allowed so that a script can stop one window short of a limit, as 59.8 s does
    // before 60 s.
    double seconds;
    double team;
    double me;
};
// It carries no data: its place in the variant is what tells run to call restart instead of
// feeding levels.
struct Restart {};
using Step = std::variant<Stretch, Restart>;

// Each event as "<seconds into the script> <channel> <state>", the time being the end of the
// window that caused it.
std::vector<std::string> run(const std::vector<Step>& script, SilenceWatch& watch) {
    // The watch belongs to the caller and keeps its state between calls, while the window count
    // starts at zero in each call, so times are relative to the script being run. A restart does
    // not reset that count, which is why a case with 40 s before its restart expects "100.0 team
    // silent".
    std::vector<std::string> events;
    int windows = 0;
    for (const Step& step : script) {
        if (std::holds_alternative<Restart>(step)) {
            watch.restart();
            events.push_back("restart");
            continue;
        }
        const Stretch& s = std::get<Stretch>(step);
        // The added half rounds to the nearest whole window. At five windows a second, 59.8 s
        // gives 299.5, cut to 299; without it, a product landing just under a whole number would
        // lose a window.
        const int n = static_cast<int>(s.seconds * WINDOWS_PER_SECOND + 0.5);
        for (int i = 0; i < n; ++i) {
            // Counted before the levels are fed, so the first window is labelled 0.2, its end, and
            // not 0.0.
            ++windows;
            for (const auto& alert : watch.on_levels({s.team, s.me})) {
                char at[16];
                // Dividing by 5.0 keeps the tenths: window 158 prints as 31.6, where an integer
                // division would give 31.
                std::snprintf(at, sizeof at, "%.1f", windows / 5.0);
                events.push_back(std::string(at) + " " + alert.channel + " " + alert.state);
            }
        }
    }
    return events;
}

// Runs each script on its own watch and compares the whole event list, so an extra, missing or
// misplaced event fails as well as a wrong one.
TEST(SilenceWatch, LevelSequencesGiveExactlyTheseEvents) {
    struct Case {
        const char* name;
        std::vector<Step> script;
        std::vector<std::string> expected;
    };
    // Expected times are sums of the stretches. In the 0.8 s case, one silent window breaks the
    // run of sound, so clearing needs a full new second: 30 + 0.8 + 0.2 + 1 = 32.0. In the case
    // with two restarts, the 0.6 s of speech before the second one does not count, so the alert
    // clears at 30 + 0.6 + 1 = 31.6 and not at 31.0.
    const std::vector<Case> cases = {
        {"team silent 59.8 s, then sound",
         {Stretch{59.8, SILENCE, SPEECH}, Stretch{5, SPEECH, SPEECH}},
         {}},
        {"team silent 60 s", {Stretch{70, SILENCE, SPEECH}}, {"60.0 team silent"}},
        {"me silent 30 s", {Stretch{29.8, SPEECH, SILENCE}, Stretch{0.2, SPEECH, SILENCE}},
         {"30.0 me silent"}},
        {"sound after an alert: 0.8 s does not clear it, 1 s in a row does",
         {Stretch{30, SPEECH, SILENCE}, Stretch{0.8, SPEECH, SPEECH}, Stretch{0.2, SPEECH, SILENCE},
          Stretch{1, SPEECH, SPEECH}},
         {"30.0 me silent", "32.0 me ok"}},
        {"one silent stretch raises one alert however long it lasts",
         {Stretch{200, SILENCE, SPEECH}}, {"60.0 team silent"}},
        {"a level between -70 and -60 ends the stretch but does not clear the alert",
         {Stretch{30, SPEECH, SILENCE}, Stretch{2, SPEECH, HUM}, Stretch{30, SPEECH, SILENCE},
          Stretch{1, SPEECH, SPEECH}},
         {"30.0 me silent", "63.0 me ok"}},
        {"quiet hum is no silence", {Stretch{90, HUM, HUM}}, {}},
        {"a re-attach restarts the counting",
         {Stretch{40, SILENCE, SPEECH}, Restart{}, Stretch{59.8, SILENCE, SPEECH},
          Stretch{0.2, SILENCE, SPEECH}},
         {"restart", "100.0 team silent"}},
        {"an alert stands through a re-attach and clears after it",
         {Stretch{30, SPEECH, SILENCE}, Restart{}, Stretch{0.6, SPEECH, SPEECH}, Restart{},
          Stretch{1, SPEECH, SPEECH}},
         {"30.0 me silent", "restart", "restart", "31.6 me ok"}},
        {"both silent: me at 30 s, team at 60 s, each cleared on its own",
         {Stretch{60, SILENCE, SILENCE}, Stretch{1, SPEECH, SILENCE}, Stretch{1, SPEECH, SPEECH}},
         {"30.0 me silent", "60.0 team silent", "61.0 team ok", "62.0 me ok"}},
        {"silence again after a clearing is a new stretch",
         {Stretch{30, SPEECH, SILENCE}, Stretch{1, SPEECH, SPEECH}, Stretch{30, SPEECH, SILENCE}},
         {"30.0 me silent", "31.0 me ok", "61.0 me silent"}},
    };
    for (const auto& c : cases) {
        // A new watch for each case keeps standing alerts and half-counted stretches from leaking
        // into the next one.
        SilenceWatch watch;
        EXPECT_EQ(run(c.script, watch), c.expected) << c.name;
    }
}

TEST(SilenceWatch, StandingAlertsAreTheOnesNotYetCleared) {
    SilenceWatch watch;
    run({Stretch{60, SILENCE, SILENCE}}, watch);
    const auto standing = watch.standing();
    // The size is asserted, not just expected, because the lines after it index into the list.
    ASSERT_EQ(standing.size(), 2u);
    // Team comes first although the "me" alert was raised 30 s earlier, so the order is by channel
    // and not by time.
    EXPECT_EQ(standing[0],
              (ChannelAlert{"team", "silent", 60,
                            "No call audio for 60 s \u2014 is the call playing through the output "
                            "being captured?"}));
    EXPECT_EQ(standing[1], (ChannelAlert{"me", "silent", 30,
                                         "Your microphone has been silent for 30 s \u2014 is it "
                                         "muted?"}));
    // Restarting drops the counting but not the alerts: both must still stand afterwards.
    watch.restart();
    EXPECT_EQ(watch.standing().size(), 2u);
    // One second of speech on "team" clears that alert alone; "me" stays silent, so its alert
    // remains.
    run({Stretch{1, SPEECH, SILENCE}}, watch);
    ASSERT_EQ(watch.standing().size(), 1u);
    EXPECT_EQ(watch.standing()[0].channel, "me");
}

TEST(LiveEvents, NamedEventsAreWrittenInTheStreamsDialect) {
    // Levels carry one decimal even when whole: 0.0 must not shrink to 0.
    EXPECT_EQ(levels_to_sse({-23.4, -41.0}),
              "event: levels\ndata: {\"team\": -23.4, \"me\": -41.0}\n\n");
    EXPECT_EQ(levels_to_sse({0.0, -90.0}), "event: levels\ndata: {\"team\": 0.0, \"me\": -90.0}\n\n");
    SilenceWatch watch;
    run({Stretch{30, SPEECH, SILENCE}}, watch);
    // The alert's message holds the dash as a character, but the stream must carry it as the six
    // ASCII characters of its JSON escape, hence the doubled backslash in the expected text.
    EXPECT_EQ(alert_to_sse(watch.standing().at(0)),
              "event: alert\ndata: {\"channel\": \"me\", \"state\": \"silent\", \"seconds\": 30, "
              "\"message\": \"Your microphone has been silent for 30 s \\u2014 is it muted?\"}\n\n");
    // A clearing event keeps all four fields, with zero seconds and an empty message.
    EXPECT_EQ(alert_to_sse({"team", "ok", 0, ""}),
              "event: alert\ndata: {\"channel\": \"team\", \"state\": \"ok\", \"seconds\": 0, "
              "\"message\": \"\"}\n\n");
}

}  // namespace
}  // namespace kolmir::call
