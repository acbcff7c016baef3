#pragma once
// The loudness of each channel of the chunks sent to the speech service, as the live meters show
// it: the RMS over each 200 ms of audio in dB relative to full scale (a full-scale square wave is
// 0.0, a full-scale sine -3.0), floored at -90.0 so that digital silence has a number.
//
// Threads: a LevelMeter belongs to whoever feeds it (the event loop, which hands the chunks to
// the speech stream); it is never touched by the audio thread. The free functions are pure.

#include <cstddef>
#include <string_view>
#include <vector>

namespace kolmir::audio {

inline constexpr double LEVEL_FLOOR_DB = -90.0;
// 200 ms at the chunks' 16,000 frames per second.
inline constexpr std::size_t LEVEL_WINDOW_FRAMES = 3200;

// One 200 ms window: channel 0 (the call, "team") and channel 1 (the microphone, "me"), in dBFS
// rounded to one decimal.
struct ChannelLevels {
    double team = LEVEL_FLOOR_DB;
    double me = LEVEL_FLOOR_DB;
    bool operator==(const ChannelLevels&) const = default;
};

// The level of `frames` samples whose squares (each sample as a fraction of full scale) sum to
// `sum_of_squares`: 10·log10(mean square), one decimal, at least LEVEL_FLOOR_DB, never -0.0.
double level_dbfs(double sum_of_squares, std::size_t frames);

class LevelMeter {
  public:
    // Takes one chunk (interleaved little-endian signed 16-bit, 2 channels) and returns the
    // levels of every window it completes, in order (none, one, or more for a large chunk). A
    // trailing odd byte or half frame is ignored.
    std::vector<ChannelLevels> feed(std::string_view chunk);

  private:
    // Integer sums are exact and cheap: 3,200 squares of 16-bit samples fit in 64 bits easily.
    unsigned long long team_squares_ = 0;
    unsigned long long me_squares_ = 0;
    std::size_t frames_ = 0;  // of the window under way
};

}  // namespace kolmir::audio
