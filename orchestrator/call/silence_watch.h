#pragma once
// The silent-channel alerts of a running call. A channel is silent while every 200 ms level stays
// below -70 dBFS (where loudness meters stop counting audio). "team" silent for 60 s or "me" for
// 30 s, counted from the start of the pipeline's audio or from the channel's last level at or
// above -70, raises one alert per silent stretch; 1 s in a row at or above -60 clears it. Time is
// counted in 200 ms windows of audio, not on a clock, so a re-attach gap (no audio) is never
// silence; each new pipeline restarts the counting, and a standing alert stands through it.
//
// Threads: owned by the call session, on the event loop.

#include <string>
#include <vector>

#include "audio/level_meter.h"

namespace kolmir::call {

inline constexpr double SILENT_BELOW_DB = -70.0;
inline constexpr double SOUND_AT_DB = -60.0;
inline constexpr int TEAM_SILENT_S = 60;
inline constexpr int ME_SILENT_S = 30;
inline constexpr int WINDOWS_PER_SECOND = 5;  // 200 ms each
inline constexpr int SOUND_WINDOWS_TO_CLEAR = WINDOWS_PER_SECOND;  // 1 s

struct ChannelAlert {
    std::string channel;  // "team" or "me"
    std::string state;    // "silent" or "ok"
    int seconds = 0;      // the silence that raised it; 0 for "ok"
    std::string message;  // what the user reads; empty for "ok"
    bool operator==(const ChannelAlert&) const = default;
};

class SilenceWatch {
  public:
    // One window's levels; the alerts and clearings they cause, "team" before "me".
    std::vector<ChannelAlert> on_levels(const audio::ChannelLevels& levels);
    // A new pipeline: the counting starts again.
    void restart();
    // The alerts standing now ("silent"), "team" before "me".
    std::vector<ChannelAlert> standing() const;

  private:
    struct Channel {
        const char* name;
        int silent_after_s;
        int silent_windows = 0;  // below SILENT_BELOW_DB in a row
        int sound_windows = 0;   // at or above SOUND_AT_DB in a row
        bool alerting = false;
    };
    static ChannelAlert alert_of(const Channel& channel);
    static void step(Channel& channel, double level, std::vector<ChannelAlert>& out);

    Channel team_{"team", TEAM_SILENT_S};
    Channel me_{"me", ME_SILENT_S};
};

}  // namespace kolmir::call
