#pragma once
// The audio side as the speech-to-text stream sees it: an asynchronous sequence of chunks, each
// interleaved little-endian signed 16-bit PCM, 2 channels (call, microphone), 16,000 frames per
// second, normally 1,600 frames (6,400 bytes) per chunk.
//
// Threads: next_chunk() is awaited on the event loop only; any waiting for audio happens off the
// loop, so the loop is never blocked.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

namespace kolmir::audio {

class ChunkSource {
  public:
    virtual ~ChunkSource() = default;
    // The next chunk, or nullopt once the sequence has ended (the capture was stopped).
    virtual boost::asio::awaitable<std::optional<std::string>> next_chunk() = 0;
};

}  // namespace kolmir::audio
