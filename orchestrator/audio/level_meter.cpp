#include "level_meter.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace kolmir::audio {

namespace {

constexpr double FULL_SCALE = 32768.0;

std::int16_t sample_at(const char* p) {
    // Little-endian on every platform we build for; memcpy keeps it free of alignment faults.
    std::int16_t s;
    std::memcpy(&s, p, sizeof s);
    return s;
}

}  // namespace

double level_dbfs(double sum_of_squares, std::size_t frames) {
    if (frames == 0 || sum_of_squares <= 0)
        return LEVEL_FLOOR_DB;
    const double db = 10.0 * std::log10(sum_of_squares / static_cast<double>(frames));
    const double rounded = std::round(db * 10.0) / 10.0;
    if (rounded <= LEVEL_FLOOR_DB)
        return LEVEL_FLOOR_DB;
    // A full-scale square wave of 16-bit samples sits a hair below 0 dB: show it as 0.0, not -0.0.
    return rounded >= 0.0 ? 0.0 : rounded;
}

std::vector<ChannelLevels> LevelMeter::feed(std::string_view chunk) {
    std::vector<ChannelLevels> done;
    constexpr std::size_t FRAME_BYTES = 4;
    const char* p = chunk.data();
    std::size_t frames_left = chunk.size() / FRAME_BYTES;
    while (frames_left > 0) {
        const std::size_t take = std::min(frames_left, LEVEL_WINDOW_FRAMES - frames_);
        unsigned long long team = 0;
        unsigned long long me = 0;
        for (std::size_t i = 0; i < take; ++i, p += FRAME_BYTES) {
            const long long a = sample_at(p);
            const long long b = sample_at(p + 2);
            team += static_cast<unsigned long long>(a * a);
            me += static_cast<unsigned long long>(b * b);
        }
        team_squares_ += team;
        me_squares_ += me;
        frames_ += take;
        frames_left -= take;
        if (frames_ == LEVEL_WINDOW_FRAMES) {
            const double scale = FULL_SCALE * FULL_SCALE;
            done.push_back({level_dbfs(static_cast<double>(team_squares_) / scale, frames_),
                            level_dbfs(static_cast<double>(me_squares_) / scale, frames_)});
            team_squares_ = me_squares_ = 0;
            frames_ = 0;
        }
    }
    return done;
}

}  // namespace kolmir::audio
