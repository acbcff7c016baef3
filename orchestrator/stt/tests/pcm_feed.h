#pragma once
// A ChunkSource for tests and benchmarks: hands out a buffer of PCM in chunks (6,400 bytes, as a
// capture does), at a given pace or as fast as asked, then ends; or, like a live capture, goes
// on with silence until stop().
//
// Threads: the event loop only.

#include <algorithm>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "audio/chunk_source.h"

namespace kolmir::stt::testing {

class PcmFeed final : public audio::ChunkSource {
  public:
    struct Options {
        std::size_t chunk_bytes = 6400;
        // Time between chunks (the first comes at once); zero: as fast as asked.
        std::chrono::milliseconds interval{0};
        // After the buffer: chunks of silence until stop(), instead of the end.
        bool silence_after = false;
    };

    PcmFeed(boost::asio::any_io_executor executor, std::string pcm, Options options)
        : pcm_(std::move(pcm)), options_(options), timer_(std::move(executor)) {}

    boost::asio::awaitable<std::optional<std::string>> next_chunk() override {
        if (stopped_)
            co_return std::nullopt;
        if (options_.interval.count() > 0) {
            const auto now = std::chrono::steady_clock::now();
            if (delivered_ == 0)
                due_ = now;
            if (due_ > now) {
                timer_.expires_at(due_);
                auto [ec] =
                    co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
                if (stopped_)
                    co_return std::nullopt;
                if (ec)  // the caller was cancelled
                    throw boost::system::system_error(ec);
            }
            due_ += options_.interval;
        }
        std::string chunk;
        if (offset_ < pcm_.size()) {
            chunk = pcm_.substr(offset_, options_.chunk_bytes);
            offset_ += chunk.size();
        } else if (options_.silence_after) {
            chunk.assign(options_.chunk_bytes, '\0');
        } else {
            co_return std::nullopt;
        }
        ++delivered_;
        bytes_ += chunk.size();
        if (on_chunk)
            on_chunk(delivered_);
        co_return chunk;
    }

    // Ends the sequence: a waiting next_chunk() returns nullopt, and every later one.
    void stop() {
        stopped_ = true;
        timer_.cancel();
    }

    std::size_t chunks_delivered() const { return delivered_; }
    std::size_t bytes_delivered() const { return bytes_; }
    bool buffer_done() const { return offset_ >= pcm_.size(); }

    // Called as each chunk is handed out, with its number (from 1).
    std::function<void(std::size_t)> on_chunk;

  private:
    std::string pcm_;
    Options options_;
    boost::asio::steady_timer timer_;
    std::chrono::steady_clock::time_point due_{};
    std::size_t offset_ = 0;
    std::size_t delivered_ = 0;
    std::size_t bytes_ = 0;
    bool stopped_ = false;
};

}  // namespace kolmir::stt::testing
