/*
 * Turns speech-to-text fragments into the records a call keeps, then renders those as event-stream
 * text for live readers or as JSON segments for storage. Live events carry the times and
 * confidence unrounded; rounding happens only in the segments. The functions share no state, so
 * they can be called in any order.
 */
#include "call_types.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "kolmir/settings.h"
#include "stt/usage_ledger.h"

namespace kolmir::call {

StoredFragment stored_fragment(const stt::TranscriptFragment& fragment, double elapsed_s) {
    StoredFragment stored;
    stored.speaker = fragment.speaker;
    stored.text = fragment.text;
    stored.is_final = fragment.is_final;
    stored.ts_start = fragment.start != 0 ? fragment.start : elapsed_s;
    stored.ts_end = fragment.end != 0 ? fragment.end : elapsed_s;
    stored.confidence = fragment.confidence;
    return stored;
}

int channel_of_speaker(const std::string& speaker) {
    if (speaker == "me")
        return 1;
    return 0;  // "team", and any "ch<n>" the service reports beyond the two channels
}

Json fragment_json(const StoredFragment& fragment) {
    Json object = Json::object();
    object["speaker"] = fragment.speaker;
    object["text"] = fragment.text;
    object["is_final"] = fragment.is_final;
    object["ts_start"] = fragment.ts_start;
    object["ts_end"] = fragment.ts_end;
    object["confidence"] = fragment.confidence;
    return object;
}

std::string fragment_to_sse(const StoredFragment& fragment) {
    // The blank line ends the event. Line feeds inside the spoken text cannot end it early,
    // because JSON escapes them within strings.
    return "data: " + ascii_json(fragment_json(fragment)) + "\n\n";
}

std::string levels_to_sse(const audio::ChannelLevels& levels) {
    Json data = Json::object();
    data["team"] = levels.team;
    data["me"] = levels.me;
    return "event: levels\ndata: " + ascii_json(data) + "\n\n";
}

std::string alert_to_sse(const ChannelAlert& alert) {
    Json data = Json::object();
    data["channel"] = alert.channel;
    data["state"] = alert.state;
    data["seconds"] = alert.seconds;
    data["message"] = alert.message;
    return "event: alert\ndata: " + ascii_json(data) + "\n\n";
}

// Leaves out is_final, so a caller has to pass final fragments only. A ts_start of 12.34567 is
// stored as 12.346.
Json segment_json(const StoredFragment& fragment) {
    Json segment = Json::object();
    segment["channel"] = channel_of_speaker(fragment.speaker);
    segment["speaker"] = fragment.speaker;
    segment["text"] = fragment.text;
    segment["ts_start"] = stt::round_to(fragment.ts_start, 3);
    segment["ts_end"] = stt::round_to(fragment.ts_end, 3);
    segment["confidence"] = stt::round_to(fragment.confidence, 4);
    return segment;
}

Json segments_of(const std::vector<StoredFragment>& history) {
    Json segments = Json::array();
    for (const auto& fragment : history)
        segments.push_back(segment_json(fragment));
    return segments;
}

std::string utc_time_text(double epoch_s) {
    double whole = 0;
    // modf cuts toward zero, so for an instant before 1970 both parts are negative or zero.
    double micros = std::nearbyint(std::modf(epoch_s, &whole) * 1e6);  // ties to even
    // Rounding can reach a full second: a fraction of 0.9999996 gives 1000000 microseconds, which
    // would print as seven digits, so it carries into the seconds.
    if (micros >= 1e6) {
        micros -= 1e6;
        whole += 1;
    } else if (micros < 0) {
        // Borrows a second to keep the fraction positive: -0.25 becomes second -1 plus 750000
        // microseconds, which is 23:59:59.750000.
        micros += 1e6;
        whole -= 1;
    }
    const auto seconds = static_cast<std::time_t>(whole);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[64];
    const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    std::string out(text, n);
    const auto us = static_cast<long>(micros);
    if (us != 0) {
        char fraction[16];
        // The zero padding keeps the place value: 250 microseconds must read .000250, not .250.
        std::snprintf(fraction, sizeof fraction, ".%06ld", us);
        out += fraction;
    }
    return out + "Z";
}

double wall_clock_now() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::string source_device_label(const Settings& settings) {
    return settings.get("KOLMIR_SOURCE_DEVICE").value_or(DEFAULT_SOURCE_DEVICE);
}

}  // namespace kolmir::call
