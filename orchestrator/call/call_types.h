#pragma once
// The call session's records and their text forms: the stored fragment (one result as the
// session keeps it and as one live event carries it), the segment of the stored transcript, the
// event-stream text and the UTC time text of the capture window. Pure functions: any thread.

#include <cstdint>
#include <string>
#include <vector>

#include "audio/level_meter.h"
#include "kolmir/json.h"
#include "silence_watch.h"
#include "stt/transcript_fragment.h"

namespace kolmir {
class Settings;
}

namespace kolmir::call {

// A capture whose last chunk is older than this has stalled.
inline constexpr double WATCHDOG_STALL_S = 6.0;
// Interval of the stall and stop checks during a pass.
inline constexpr double WATCHDOG_TICK_S = 2.0;
// Pause before a re-attach: 1 s at first, doubled after each failure, at most 5 s.
inline constexpr double BACKOFF_FIRST_S = 1.0;
inline constexpr double BACKOFF_MAX_S = 5.0;
// How long a stop waits for the supervisor once the stream has been drained.
inline constexpr double STOP_WAIT_S = 3.0;
// Fragments each live event stream may hold before it misses some.
inline constexpr std::size_t SUBSCRIBER_CAPACITY = 512;
inline constexpr const char* DEFAULT_SOURCE_DEVICE = "MacBook (BlackHole Aggregate)";

// One fragment as the session keeps it; members in the order of the event's JSON.
struct StoredFragment {
    std::string speaker;
    std::string text;
    bool is_final = false;
    double ts_start = 0;
    double ts_end = 0;
    double confidence = 0;
};

// The stored form of `fragment` arriving `elapsed_s` seconds into the call: a start or end of 0
// (the service gave none) becomes the elapsed time.
StoredFragment stored_fragment(const stt::TranscriptFragment& fragment, double elapsed_s);

// "team" → 0, "me" → 1, any other speaker → 0.
int channel_of_speaker(const std::string& speaker);

// The event's JSON object: speaker, text, is_final, ts_start, ts_end, confidence.
Json fragment_json(const StoredFragment& fragment);
// One event of the live stream: "data: " + the object in the store's JSON dialect + two line
// feeds.
std::string fragment_to_sse(const StoredFragment& fragment);
// The named events beside them, which a reader of unnamed messages only ignores:
// "event: levels\ndata: {"team": -23.4, "me": -41.0}\n\n" and
// "event: alert\ndata: {"channel", "state", "seconds", "message"}\n\n", in the same dialect.
std::string levels_to_sse(const audio::ChannelLevels& levels);
std::string alert_to_sse(const ChannelAlert& alert);

// One segment of the ingest payload: channel, speaker, text, ts_start and ts_end (3 decimals),
// confidence (4 decimals).
Json segment_json(const StoredFragment& fragment);
// The segments of `history`, one per fragment, in order: no merging, no re-ordering.
Json segments_of(const std::vector<StoredFragment>& history);

// The instant as UTC text to the microsecond (rounded half to even, as Python's datetime does):
// "2025-03-04T09:15:02.250000Z", or "2025-03-04T09:15:02Z" when the microseconds are zero.
std::string utc_time_text(double epoch_s);

// Wall-clock now, epoch seconds.
double wall_clock_now();

// The source device label of a stored transcript: KOLMIR_SOURCE_DEVICE when set (even empty),
// else DEFAULT_SOURCE_DEVICE.
std::string source_device_label(const Settings& settings);

}  // namespace kolmir::call
