#pragma once
// Joins two mono streams that run on two clocks (what plays on the output, and the microphone)
// into blocks of two interleaved channels: channel 0 the first stream, channel 1 the second.
//
// Both streams arrive at the same nominal rate, each in fragments of its own size and timing.
// A block goes out as soon as both have a block's worth. The streams' clocks differ slightly (two
// sound cards, a Bluetooth headset), and one stream can pause (a device being switched, a
// server hiccup), so one of them builds up a lead: its oldest queued sample is older than the
// other's, by lead / rate. While that lead stays under `max_lead_frames` it is left alone (it is
// the ordinary jitter of fragment delivery); beyond it, the lagging stream gets as many frames of
// silence as the lead, which pairs every queued sample again with one captured at the same
// moment: in front of its queued audio when it is only slow (its clock), after it when it has
// stopped delivering for longer than the allowed lead (a pause). So:
//   - no audio of either stream is ever dropped, and no block waits for a stalled stream for
//     longer than the lead allows;
//   - the two channels of a block stay within max_lead_frames (plus one fragment) of each other;
//   - on a clock drift of 0.2 %, a few milliseconds of silence go into the slower channel every
//     half minute or so, which speech recognition does not notice.
//
// Threads: not synchronised; used by one thread at a time (the sound server client's thread).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace kolmir::audio {

class PairAligner {
  public:
    // Called with `frames` frames of two interleaved float samples.
    using BlockOut = std::function<void(const float* samples, std::size_t frames)>;

    PairAligner(std::size_t frames_per_block, std::size_t max_lead_frames, BlockOut out);

    // Appends mono samples to one stream (0 or 1) and sends every block that is complete.
    void push(int stream, const float* samples, std::size_t count);

    // Frames of silence put in front of each stream so far.
    std::uint64_t padded(int stream) const { return padded_[stream]; }
    // Frames waiting in each stream's queue.
    std::size_t queued(int stream) const { return queue_[stream].size(); }

  private:
    void realign();
    void send_complete_blocks();

    const std::size_t frames_per_block_;
    const std::size_t max_lead_frames_;
    BlockOut out_;
    std::vector<float> queue_[2];
    std::vector<float> block_;
    std::uint64_t padded_[2] = {0, 0};
    std::size_t quiet_for_[2] = {0, 0};  // frames the other stream delivered since this one did
};

}  // namespace kolmir::audio
