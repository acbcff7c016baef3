#pragma once
// The recognizer engine: one pocketsphinx decoder per channel, so spoken words really come back
// as text. While speech goes on it sends interim results (the decoder's current hypothesis,
// when it changed); when the speech ends it sends a final with the words' start, duration and
// a confidence (the mean word posterior, which pocketsphinx estimates only roughly).
//
// Loading a decoder takes seconds (the language model), so a DecoderStock keeps decoders
// loaded ahead of the next connection.
//
// Threads: decoding and loading are blocking; they run on worker threads. A RecognizerEngine
// is used by one thread at a time; the DecoderStock locks for itself.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engines.h"

struct ps_decoder_s;

namespace kolmir::stt_dev {

// One channel's decoder, fed from the start of a connection's audio.
class ChannelDecoder {
  public:
    // Loads the model (seconds); throws std::runtime_error when it cannot.
    explicit ChannelDecoder(const std::filesystem::path& model_dir);
    ~ChannelDecoder();
    ChannelDecoder(const ChannelDecoder&) = delete;
    ChannelDecoder& operator=(const ChannelDecoder&) = delete;

    // Feeds samples of this channel; result messages for `channel` that are due.
    std::vector<Outgoing> feed(const std::int16_t* samples, std::size_t count, int channel);
    // Ends speech in progress: its final, if it holds words.
    std::vector<Outgoing> finish(int channel);

  private:
    std::vector<Outgoing> final_result(int channel);

    ps_decoder_s* decoder_ = nullptr;
    std::size_t samples_ = 0;      // fed so far
    std::size_t speech_from_ = 0;  // sample where the current speech was noticed
    bool in_speech_ = false;
    int blocks_in_speech_ = 0;
    std::string last_interim_;
};

// Decoders loaded ahead of need.
class DecoderStock {
  public:
    DecoderStock(std::filesystem::path model_dir, std::size_t keep);
    // A loaded decoder: from the stock, or loaded now. Blocking.
    std::unique_ptr<ChannelDecoder> take();
    // Loads decoders until `keep` are in stock. Blocking; run it on a worker.
    void refill();
    const std::filesystem::path& model_dir() const { return model_dir_; }

  private:
    const std::filesystem::path model_dir_;
    const std::size_t keep_;
    std::mutex mutex_;
    std::deque<std::unique_ptr<ChannelDecoder>> stock_;  // guarded by mutex_
    std::mutex load_mutex_;  // one load at a time: the library's start-up is not made for more
};

class RecognizerEngine final : public ResultEngine {
  public:
    // Takes two decoders from the stock (blocking when it is empty).
    explicit RecognizerEngine(DecoderStock& stock);
    std::vector<Outgoing> on_audio(std::string_view pcm) override;
    std::vector<Outgoing> on_close_stream() override;
    bool blocking() const override { return true; }

  private:
    std::unique_ptr<ChannelDecoder> decoders_[CHANNELS];
    std::string pending_;  // an odd byte or frame split across messages
};

}  // namespace kolmir::stt_dev
