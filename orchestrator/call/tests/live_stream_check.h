#pragma once
// Reading the live event stream of a real orchestrator the way a browser does: events split at
// blank lines, each with its name ("message" when unnamed) and its data; and the check of a call
// whose "team" channel hears a steady tone while "me" stays silent until the "me" alert, then
// hears a tone too.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "kolmir/json.h"
#include "kolmir/test_support.h"

namespace kolmir::call::testing {

struct StreamEvent {
    std::string name;  // "message" for unnamed events
    std::string data;
    std::string text;  // the event's exact bytes, blank line included
};

inline std::vector<StreamEvent> events_of(const std::string& body) {
    std::vector<StreamEvent> events;
    std::size_t at = 0;
    for (std::size_t end; (end = body.find("\n\n", at)) != std::string::npos; at = end + 2) {
        StreamEvent event{"message", "", body.substr(at, end + 2 - at)};
        std::size_t line_start = at;
        while (line_start < end) {
            std::size_t line_end = body.find('\n', line_start);
            if (line_end == std::string::npos || line_end > end)
                line_end = end;
            const std::string line = body.substr(line_start, line_end - line_start);
            if (line.rfind("event: ", 0) == 0)
                event.name = line.substr(7);
            else if (line.rfind("data: ", 0) == 0)
                event.data += line.substr(6);
            line_start = line_end + 1;
        }
        events.push_back(std::move(event));
    }
    return events;
}

struct CallThroughAlert {
    std::string stream;  // every byte the call's event stream carried
    bool alerted = false;
    bool cleared = false;
    unsigned stop_status = 0;
};

// With a call running on the orchestrator at `port` whose microphone is silent: reads the call's
// event stream until the "me" alert has come (then `give_sound` makes the microphone hear
// something) and has been cleared within `clear_within`, stops the call, and returns the stream.
inline CallThroughAlert call_through_me_alert(std::uint16_t port,
                                              const std::function<std::string()>& logs,
                                              const std::function<void()>& give_sound,
                                              std::chrono::seconds clear_within) {
    using kolmir::testing::eventually;
    CallThroughAlert run;
    kolmir::testing::HttpResult stream;
    std::thread reader([&] { stream = kolmir::testing::http_get(port, "/call/stream"); });
    run.alerted = eventually(
        [&] { return logs().find("[session] alert: me silent for 30 s") != std::string::npos; },
        std::chrono::seconds(60));
    if (give_sound)
        give_sound();
    run.cleared = eventually(
        [&] { return logs().find("[session] alert cleared: me") != std::string::npos; },
        clear_within);
    run.stop_status = kolmir::testing::http_post(port, "/call/stop", "").status;
    reader.join();
    run.stream = stream.body;
    return run;
}

// `body`: the whole stream of such a call. `tone_db`: the team tone's level.
inline void expect_tone_then_silence_alert(const std::string& body, double tone_db) {
    const auto events = events_of(body);
    const std::string me_silent =
        "event: alert\ndata: {\"channel\": \"me\", \"state\": \"silent\", \"seconds\": 30, "
        "\"message\": \"Your microphone has been silent for 30 s \\u2014 is it muted?\"}\n\n";
    const std::string me_ok =
        "event: alert\ndata: {\"channel\": \"me\", \"state\": \"ok\", \"seconds\": 0, "
        "\"message\": \"\"}\n\n";
    std::vector<std::string> alerts;
    std::size_t alert_at = events.size();
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (events[i].name != "alert")
            continue;
        alerts.push_back(events[i].text);
        alert_at = std::min(alert_at, i);
    }
    EXPECT_EQ(alerts, (std::vector<std::string>{me_silent, me_ok}));

    // Every levels event has this exact form; before the alert, "me" is digital silence and
    // "team" the tone (past the first second, while the pipeline settles).
    const std::regex form(R"(event: levels\ndata: \{"team": -?\d+\.\d, "me": -?\d+\.\d\}\n\n)");
    std::vector<double> team;
    std::size_t levels = 0;
    for (std::size_t i = 0; i < alert_at; ++i) {
        if (events[i].name != "levels")
            continue;
        EXPECT_TRUE(std::regex_match(events[i].text, form)) << events[i].text;
        const Json data = Json::parse(events[i].data);
        EXPECT_EQ(data["me"].get<double>(), -90.0) << events[i].text;
        if (++levels > 5)
            team.push_back(data["team"].get<double>());
    }
    // 30 s of silence before the alert are 150 windows; the stream opens a moment after the call.
    EXPECT_GE(levels, 140u);
    ASSERT_FALSE(team.empty());
    std::sort(team.begin(), team.end());
    EXPECT_NEAR(team[team.size() / 2], tone_db, 1.0);
    const auto close = std::count_if(team.begin(), team.end(),
                                     [&](double db) { return std::abs(db - tone_db) <= 1.0; });
    // A rare glitch of the feeding side may dip a window; the tone is there all along.
    EXPECT_GE(static_cast<double>(close), 0.9 * static_cast<double>(team.size()));
}

}  // namespace kolmir::call::testing
