#pragma once
// The client of the live speech-to-text service for one connection: streams the two-channel
// audio of a ChunkSource over a secure WebSocket and hands out the service's results as
// TranscriptFragments ("team" for channel 0, "me" for channel 1). The usage ledger's cap is
// checked before connecting; the connection's minutes go into the ledger when it closes.
//
// Threads: everything runs on the service's event loop (the executor given at construction):
// connect, transcribe (its receive loop, and its send loop as a second task), close and the
// fragment callback. No member may be called from another thread. The ledger's file I/O runs
// on the loop too (a read of a small file at connect, one append at close).
//
// Lifetime: one object per connection, never reused after close(). Destroy it only after
// transcribe() has returned and close() has completed; a stream destroyed without close()
// still records its minutes.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "audio/chunk_source.h"
#include "loop_signal.h"
#include "transcript_fragment.h"
#include "usage_ledger.h"

namespace kolmir {
class Settings;
}

namespace kolmir::stt {

class WssClient;

inline constexpr const char* MODEL = "nova-3";
inline constexpr const char* DEFAULT_DEEPGRAM_URL = "wss://api.deepgram.com/v1/listen";
inline constexpr double DEFAULT_PING_S = 15;
// TCP connect, TLS handshake and WebSocket upgrade together.
inline constexpr std::chrono::milliseconds HANDSHAKE_TIMEOUT{10000};
// After "CloseStream": how long results of the audio already sent are still awaited.
inline constexpr std::chrono::milliseconds DRAIN_LIMIT{3000};
// The same wait when no transcribe() is reading (nobody would see the results).
inline constexpr std::chrono::milliseconds IDLE_CLOSE_WAIT{1000};
// How long the end of transcribe() waits for a send that is under way before cutting the
// connection.
inline constexpr std::chrono::milliseconds SEND_STOP_LIMIT{2000};
// The closing handshake and TLS shutdown; the socket is closed regardless afterwards.
inline constexpr std::chrono::milliseconds CLOSE_TIMEOUT{2000};
// Result messages are a few KB; nothing legitimate comes near this.
inline constexpr std::size_t MAX_MESSAGE_BYTES = 1024 * 1024;

// The query of the listen URL: the nine parameters, in order.
std::string listen_query();
// KOLMIR_DEEPGRAM_PING_S: a positive number of seconds, else 15.
double ping_seconds_from(const std::optional<std::string>& setting);

class DeepgramStream {
  public:
    using FragmentHandler = std::function<void(const TranscriptFragment&)>;

    // The key is `api_key` when given and not empty, else the DEEPGRAM_API_KEY setting; throws
    // std::runtime_error("DEEPGRAM_API_KEY not set") without one.
    DeepgramStream(boost::asio::any_io_executor loop, Settings& settings, UsageLedger& ledger,
                   std::optional<std::string> api_key = std::nullopt);
    ~DeepgramStream();
    DeepgramStream(const DeepgramStream&) = delete;
    DeepgramStream& operator=(const DeepgramStream&) = delete;

    // Checks the cap (UsageCeilingExceeded, before any network traffic), then opens the
    // connection (KOLMIR_DEEPGRAM_URL and KOLMIR_DEEPGRAM_PING_S are read here); throws
    // std::runtime_error("Deepgram connection failed: ...") when it cannot. Does nothing when
    // already connected.
    boost::asio::awaitable<void> connect();

    // Connects first if needed, then sends the source's chunks (send loop, a task of its own)
    // and hands every result to `on_fragment` (on the event loop) until the connection ends.
    // Returns when it ended normally (the service closed it, or close() did); throws the
    // receive error otherwise (a lost connection, a missing pong, an abnormal close). When it
    // returns, the send loop has finished. One transcribe at a time. The source's next_chunk()
    // should honour cancellation; if it does not, the end waits for its next chunk.
    boost::asio::awaitable<void> transcribe(audio::ChunkSource& source,
                                            FragmentHandler on_fragment);

    // Stops sending, asks the service to finish ("CloseStream"), keeps handing out the results
    // that still come (through the running transcribe) until the service closes the connection
    // or `drain_limit` passes (a shutdown gives a shorter one), closes the connection, and
    // records the minutes since connect in the ledger. Returns after all of that, so every final
    // result has been handed out. Safe to call twice and concurrently (a second call waits for
    // the first, whose limit applies); never throws.
    boost::asio::awaitable<void> close(std::chrono::milliseconds drain_limit = DRAIN_LIMIT);

    bool is_connected() const;

  private:
    boost::asio::awaitable<void> receive_loop(const FragmentHandler& on_fragment);
    boost::asio::awaitable<void> send_loop(audio::ChunkSource& source);
    void stop_sending();
    boost::asio::awaitable<void> wait_for_send_loop();
    boost::asio::awaitable<void> polite_close(std::chrono::milliseconds drain_limit);
    boost::asio::awaitable<void> discard_until_closed();
    void record_minutes();

    boost::asio::any_io_executor loop_;
    Settings& settings_;
    UsageLedger& ledger_;
    std::string api_key_;

    // Event loop only.
    std::unique_ptr<WssClient> ws_;
    std::optional<std::chrono::system_clock::time_point> started_;  // none once recorded
    bool connecting_ = false;
    bool transcribing_ = false;
    bool send_running_ = false;
    bool waiting_for_chunk_ = false;
    bool stop_sending_ = false;
    bool close_started_ = false;
    bool ws_close_called_ = false;
    bool closed_ = false;
    std::string send_failure_;  // why the last transcribe's send loop could not write, or empty
    std::size_t messages_received_ = 0;
    boost::asio::cancellation_signal send_cancel_;
    LoopSignal state_changed_;  // connecting_, transcribing_, send_running_ or closed_ changed
};

}  // namespace kolmir::stt
