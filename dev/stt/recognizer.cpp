/*
 * Splits interleaved PCM into channels, runs speech decoding on them and turns the hypotheses into
 * result messages. RecognizerEngine gathers bytes into whole frames and hands a channel's samples
 * to that channel's ChannelDecoder, whose feed() follows the library's speech flag: changed text
 * during speech gives interims, the end of speech gives a final. A decoder has an utterance open
 * between calls; final_result closes it, reads the result and opens the next. DecoderStock has
 * separate locks for its queue and for loading, so taking a ready decoder does not wait for a
 * load.
 */
#include "recognizer.h"

#include <pocketsphinx.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace kolmir::stt_dev {

namespace fs = std::filesystem;

namespace {

constexpr double FRAMES_PER_SECOND = 100;  // the decoder's frames are 10 ms
constexpr int BLOCKS_PER_INTERIM = 3;      // hypothesis checks while speech goes on

// Silence and noise entries such as <s>, <sil>, [NOISE] or ++NOISE++ are not spoken words;
// counting them would stretch the final's times and skew its confidence.
bool is_filler(const char* word) {
    return word == nullptr || word[0] == '<' || word[0] == '[' || word[0] == '+';
}

}  // namespace

ChannelDecoder::ChannelDecoder(const fs::path& model_dir) {
    const std::string hmm = (model_dir / "en-us").string();
    const std::string lm = (model_dir / "en-us.lm.bin").string();
    const std::string dict = (model_dir / "cmudict-en-us.dict").string();
    // Checked up front so the error names the missing file; the library's own messages go to
    // /dev/null.
    for (const auto& file : {hmm, lm, dict}) {
        if (!fs::exists(file))
            throw std::runtime_error("pocketsphinx model file missing: " + file);
    }
    cmd_ln_t* config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.c_str(), "-lm", lm.c_str(),
                                   "-dict", dict.c_str(), "-logfn", "/dev/null", nullptr);
    if (!config)
        throw std::runtime_error("pocketsphinx refused its configuration");
    decoder_ = ps_init(config);
    cmd_ln_free_r(config);  // the decoder holds its own reference
    if (!decoder_)
        throw std::runtime_error("pocketsphinx could not load the model in " + model_dir.string());
    ps_start_utt(decoder_);
}

ChannelDecoder::~ChannelDecoder() {
    if (decoder_)
        ps_free(decoder_);
}

std::vector<Outgoing> ChannelDecoder::feed(const std::int16_t* samples, std::size_t count,
                                           int channel) {
    std::vector<Outgoing> out;
    ps_process_raw(decoder_, samples, count, FALSE, FALSE);
    // The speech flag is read once per block, so speech is dated to the first sample of the block
    // that raised it. With blocks of 1600 samples, speech noticed in the fourth starts at sample
    // 4800.
    const std::size_t before = samples_;
    samples_ += count;
    const bool speech = ps_get_in_speech(decoder_) != 0;
    if (speech && !in_speech_) {
        in_speech_ = true;
        speech_from_ = before;
        blocks_in_speech_ = 0;
        last_interim_.clear();
    }
    if (in_speech_ && speech) {
        // The block that starts speech counts as 1, so the hypothesis is read on blocks 3, 6, 9
        // and so on.
        if (++blocks_in_speech_ % BLOCKS_PER_INTERIM == 0) {
            const char* hyp = ps_get_hyp(decoder_, nullptr);
            const std::string text = hyp ? hyp : "";
            if (!text.empty() && text != last_interim_) {
                last_interim_ = text;
                const double start = static_cast<double>(speech_from_) / SAMPLE_RATE;
                const double now = static_cast<double>(samples_) / SAMPLE_RATE;
                out.push_back(
                    Outgoing{false, result_message(channel, text, false, start, now - start, 0.0)});
            }
        }
    } else if (in_speech_ && !speech) {
        auto last = final_result(channel);
        out.insert(out.end(), last.begin(), last.end());
    }
    return out;
}

std::vector<Outgoing> ChannelDecoder::finish(int channel) {
    if (!in_speech_)
        return {};
    return final_result(channel);
}

std::vector<Outgoing> ChannelDecoder::final_result(int channel) {
    in_speech_ = false;
    // The utterance must end before the hypothesis is read, so that it is the final one, and a new
    // one must start before feed() runs again, even when no text came out.
    ps_end_utt(decoder_);
    std::vector<Outgoing> out;
    const char* hyp = ps_get_hyp(decoder_, nullptr);
    const std::string text = hyp ? hyp : "";
    if (!text.empty()) {
        // Word timings count 10 ms frames from the start of the decoder's audio.
        int first = -1;
        int last = -1;
        double posterior_sum = 0;
        int words = 0;
        logmath_t* logmath = ps_get_logmath(decoder_);
        // ps_seg_next frees the iterator when it runs out; a break out of this loop would have to
        // call ps_seg_free.
        for (ps_seg_t* seg = ps_seg_iter(decoder_); seg; seg = ps_seg_next(seg)) {
            if (is_filler(ps_seg_word(seg)))
                continue;
            int from = 0;
            int to = 0;
            ps_seg_frames(seg, &from, &to);
            if (first < 0)
                first = from;
            last = to;
            int32 ascr = 0, lscr = 0, lback = 0;
            // ps_seg_prob is in the library's log base, so it is converted before averaging.
            posterior_sum += logmath_exp(logmath, ps_seg_prob(seg, &ascr, &lscr, &lback));
            ++words;
        }
        // Frame ends are inclusive, hence the + 1: words from frame 120 to 149 give start 1.2, end
        // 1.5 and duration 0.3. When no word was counted, the sample counts stand in.
        const double start = first >= 0 ? first / FRAMES_PER_SECOND
                                        : static_cast<double>(speech_from_) / SAMPLE_RATE;
        const double end = last >= 0 ? (last + 1) / FRAMES_PER_SECOND
                                     : static_cast<double>(samples_) / SAMPLE_RATE;
        const double confidence = words > 0 ? std::clamp(posterior_sum / words, 0.0, 1.0) : 0.0;
        out.push_back(Outgoing{false, result_message(channel, text, true, start,
                                                     std::max(0.0, end - start), confidence)});
    }
    ps_start_utt(decoder_);
    return out;
}

DecoderStock::DecoderStock(fs::path model_dir, std::size_t keep)
    : model_dir_(std::move(model_dir)), keep_(keep) {}

std::unique_ptr<ChannelDecoder> DecoderStock::take() {
    {
        std::lock_guard lock(mutex_);
        if (!stock_.empty()) {
            auto decoder = std::move(stock_.front());
            stock_.pop_front();
            return decoder;
        }
    }
    std::lock_guard load(load_mutex_);
    return std::make_unique<ChannelDecoder>(model_dir_);
}

// The size is read again on each round because take() may have removed a decoder during the load,
// which runs without mutex_. If a load throws, the decoders stocked so far stay.
void DecoderStock::refill() {
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (stock_.size() >= keep_)
                return;
        }
        std::unique_ptr<ChannelDecoder> decoder;
        {
            std::lock_guard load(load_mutex_);
            decoder = std::make_unique<ChannelDecoder>(model_dir_);
        }
        std::lock_guard lock(mutex_);
        stock_.push_back(std::move(decoder));
    }
}

RecognizerEngine::RecognizerEngine(DecoderStock& stock) {
    for (auto& decoder : decoders_)
        decoder = stock.take();
}

std::vector<Outgoing> RecognizerEngine::on_audio(std::string_view pcm) {
    pending_.append(pcm);
    // Division rounds down, so an incomplete frame stays in pending_ for the next message: at 4
    // bytes a frame, 10 bytes give 2 frames and leave 2.
    const std::size_t frames = pending_.size() / FRAME_BYTES;
    std::vector<std::int16_t> channel_samples[CHANNELS];
    for (auto& samples : channel_samples)
        samples.resize(frames);
    for (std::size_t f = 0; f < frames; ++f) {
        for (int c = 0; c < CHANNELS; ++c) {
            std::int16_t sample = 0;
            std::memcpy(&sample, pending_.data() + f * FRAME_BYTES + 2 * c,
                        2);  // little-endian host
            channel_samples[c][f] = sample;
        }
    }
    pending_.erase(0, frames * FRAME_BYTES);
    std::vector<Outgoing> out;
    // Results come out grouped by channel, not by time.
    for (int c = 0; c < CHANNELS; ++c) {
        auto results = decoders_[c]->feed(channel_samples[c].data(), frames, c);
        out.insert(out.end(), results.begin(), results.end());
    }
    return out;
}

std::vector<Outgoing> RecognizerEngine::on_close_stream() {
    std::vector<Outgoing> out;
    for (int c = 0; c < CHANNELS; ++c) {
        auto results = decoders_[c]->finish(c);
        out.insert(out.end(), results.begin(), results.end());
    }
    return out;
}

}  // namespace kolmir::stt_dev
