/*
 * Turns the stream of level windows into alerts by counting consecutive windows per channel. Each
 * channel counts on its own, and its alerting flag makes a long silence report once until enough
 * sound clears it.
 */
#include "silence_watch.h"

namespace kolmir::call {

ChannelAlert SilenceWatch::alert_of(const Channel& channel) {
    const std::string seconds = std::to_string(channel.silent_after_s);
    std::string message =
        std::string(channel.name) == "team"
            ? "No call audio for " + seconds +
                  " s \u2014 is the call playing through the output being captured?"
            : "Your microphone has been silent for " + seconds + " s \u2014 is it muted?";
    return {channel.name, "silent", channel.silent_after_s, std::move(message)};
}

void SilenceWatch::step(Channel& channel, double level, std::vector<ChannelAlert>& out) {
    // A level between the two thresholds, such as -65, zeroes both counts: it breaks a silence but
    // does not help clear an alert.
    channel.silent_windows = level < SILENT_BELOW_DB ? channel.silent_windows + 1 : 0;
    channel.sound_windows = level >= SOUND_AT_DB ? channel.sound_windows + 1 : 0;
    // For "team" this is 60 * 5 = 300 windows, for "me" 150.
    if (!channel.alerting && channel.silent_windows >= channel.silent_after_s * WINDOWS_PER_SECOND) {
        channel.alerting = true;
        out.push_back(alert_of(channel));
    } else if (channel.alerting && channel.sound_windows >= SOUND_WINDOWS_TO_CLEAR) {
        channel.alerting = false;
        out.push_back({channel.name, "ok", 0, ""});
    }
}

std::vector<ChannelAlert> SilenceWatch::on_levels(const audio::ChannelLevels& levels) {
    std::vector<ChannelAlert> out;
    step(team_, levels.team, out);
    step(me_, levels.me, out);
    return out;
}

// Leaves alerting as it is, so a standing alert still needs five loud windows in a row to clear.
void SilenceWatch::restart() {
    for (Channel* channel : {&team_, &me_})
        channel->silent_windows = channel->sound_windows = 0;
}

std::vector<ChannelAlert> SilenceWatch::standing() const {
    std::vector<ChannelAlert> out;
    for (const Channel* channel : {&team_, &me_}) {
        if (channel->alerting)
            out.push_back(alert_of(*channel));
    }
    return out;
}

}  // namespace kolmir::call
