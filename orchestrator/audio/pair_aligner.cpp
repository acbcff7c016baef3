#include "audio/pair_aligner.h"

#include <algorithm>
#include <stdexcept>

namespace kolmir::audio {

PairAligner::PairAligner(std::size_t frames_per_block, std::size_t max_lead_frames, BlockOut out)
    : frames_per_block_(frames_per_block),
      max_lead_frames_(max_lead_frames),
      out_(std::move(out)),
      block_(2 * frames_per_block) {
    if (frames_per_block_ == 0)
        throw std::invalid_argument("PairAligner: a block needs at least one frame");
}

void PairAligner::push(int stream, const float* samples, std::size_t count) {
    const int s = stream == 0 ? 0 : 1;
    queue_[s].insert(queue_[s].end(), samples, samples + count);
    quiet_for_[s] = 0;
    quiet_for_[1 - s] += count;
    realign();
    send_complete_blocks();
}

// A stream that keeps delivering ends at "now" (give or take one fragment) like the other one, so
// the longer queue's head is older than the shorter one's by the difference: silence in front of
// the shorter one moves its head back to the same moment. A stream that has been quiet for longer
// than the allowed lead has stalled instead: its queued audio is where it belongs, and the
// silence stands for the time it was away, after it.
void PairAligner::realign() {
    const std::size_t a = queue_[0].size();
    const std::size_t b = queue_[1].size();
    const int lagging = a < b ? 0 : 1;
    const std::size_t lead = a < b ? b - a : a - b;
    if (lead <= max_lead_frames_)
        return;
    auto& queue = queue_[lagging];
    const bool stalled = quiet_for_[lagging] > max_lead_frames_;
    queue.insert(stalled ? queue.end() : queue.begin(), lead, 0.0f);
    padded_[lagging] += lead;
}

void PairAligner::send_complete_blocks() {
    while (queue_[0].size() >= frames_per_block_ && queue_[1].size() >= frames_per_block_) {
        for (std::size_t i = 0; i < frames_per_block_; ++i) {
            block_[2 * i] = queue_[0][i];
            block_[2 * i + 1] = queue_[1][i];
        }
        for (auto& queue : queue_) {
            queue.erase(queue.begin(),
                        queue.begin() + static_cast<std::ptrdiff_t>(frames_per_block_));
        }
        out_(block_.data(), frames_per_block_);
    }
}

}  // namespace kolmir::audio
