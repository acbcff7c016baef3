#pragma once
// What answers the audio of one connection: an engine turns audio messages into the messages to
// send back. Every engine sees the connection's audio as 2-channel 16-bit little-endian PCM at
// 16 kHz and measures time in seconds of that audio.
//
// Threads: an engine belongs to one connection and is used by one thread at a time (the event
// loop, or a worker for the recognizer's blocking decode, never both at once).

#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "kolmir/json.h"

namespace kolmir::stt_dev {

inline constexpr int SAMPLE_RATE = 16000;
inline constexpr int CHANNELS = 2;
inline constexpr std::size_t FRAME_BYTES = 2 * CHANNELS;

struct Outgoing {
    bool binary = false;
    std::string data;
};

// {"type": "Results", "channel_index": [channel, 2], "duration", "start", "is_final",
//  "speech_final", "channel": {"alternatives": [{"transcript", "confidence"}]}}
std::string result_message(int channel, const std::string& transcript, bool is_final, double start,
                           double duration, double confidence);

class ResultEngine {
  public:
    virtual ~ResultEngine() = default;
    // One binary message of audio; the messages to send now.
    virtual std::vector<Outgoing> on_audio(std::string_view pcm) = 0;
    // "CloseStream": the results still held back.
    virtual std::vector<Outgoing> on_close_stream() = 0;
    // True when on_audio() does heavy work that belongs on a worker thread.
    virtual bool blocking() const { return false; }
};

// One final result for every audio message, at once: "chunk <n>" (n counts audio messages from
// 1) on channel 0 for odd n and channel 1 for even n, covering that message's audio.
class ImmediateEngine final : public ResultEngine {
  public:
    std::vector<Outgoing> on_audio(std::string_view pcm) override;
    std::vector<Outgoing> on_close_stream() override { return {}; }

  private:
    std::size_t messages_ = 0;
    std::size_t frames_ = 0;
};

// A script: {"results": [entry, ...]} where each entry is one message to send:
//   {"at": 1.5, "channel": 1, "transcript": " hello ", "is_final": true, "start": 0.5,
//    "duration": 1.0, "confidence": 0.9}   a result (defaults: channel 0, is_final true,
//                                          start 0, duration 0, confidence 0)
//   {"at": 1.5, "message": <any JSON>}     that JSON, as a text message
//   {"at": 1.5, "text": "..."}             that text, as is (for text that is not JSON)
//   {"at": 1.5, "binary": "..."}           those bytes, as a binary message
// "at" is the audio time (seconds received on the connection) from which the entry is due;
// "at": "close" holds it back until "CloseStream". Due entries go out in script order after
// the audio message that makes them due; "CloseStream" sends every entry still unsent.
class ScriptError : public std::invalid_argument {
  public:
    using std::invalid_argument::invalid_argument;
};

struct ScriptEntry {
    std::optional<double> at;  // none: at "CloseStream"
    Outgoing message;
};
using Script = std::vector<ScriptEntry>;

// Throws ScriptError naming the entry at fault.
Script parse_script(const Json& script);

class ScriptedEngine final : public ResultEngine {
  public:
    explicit ScriptedEngine(Script script) : script_(std::move(script)) {}
    std::vector<Outgoing> on_audio(std::string_view pcm) override;
    std::vector<Outgoing> on_close_stream() override;

  private:
    Script script_;
    std::vector<bool> sent_;
    std::size_t frames_ = 0;
};

}  // namespace kolmir::stt_dev
