/*
 * Reads a live event stream on a background thread and copies standard output and error into timed
 * lines while still passing them on. The reader's thread connects, parses the chunked answer, cuts
 * it into events and wakes waiting callers through one condition variable; the mutex guards the
 * state it shares with them. Reaching the end wakes them too, so a failed connection does not cost
 * a waiter its whole timeout. The log side swaps the stream buffers of std::cout and std::cerr for
 * its lifetime and puts the originals back on destruction.
 */
#include "call_test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <iostream>

namespace kolmir::call::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

SseReader::SseReader(std::uint16_t port, std::string target) {
    thread_ = std::thread([this, port, target = std::move(target)] { run(port, target); });
}

SseReader::~SseReader() {
    // The shutdown has to come before the join: the thread may be blocked in a read that ends only
    // when the server sends something or closes.
    close();
    thread_.join();
}

void SseReader::close() {
    std::lock_guard lock(mutex_);
    if (fd_ >= 0)
        ::shutdown(fd_, SHUT_RDWR);  // ends the reader's blocking read
}

void SseReader::run(std::uint16_t port, std::string target) {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    if (!ec) {
        {
            // Published before the request goes out, so close() can already interrupt the write
            // and the reads that follow.
            std::lock_guard lock(mutex_);
            fd_ = socket.native_handle();
        }
        const std::string request = "GET " + target +
                                    " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                    "\r\nAccept: text/event-stream\r\n\r\n";
        asio::write(socket, asio::buffer(request), ec);
    }
    if (!ec) {
        beast::flat_buffer buffer;
        bhttp::response_parser<bhttp::empty_body> parser;
        // A stream has no natural size, and Beast's default body limit would end a long one with
        // an error.
        parser.body_limit(boost::none);
        auto on_body = [this](std::uint64_t, std::string_view body, boost::system::error_code& e) {
            e = {};
            std::lock_guard lock(mutex_);
            pending_.append(body);
            // Chunks need not line up with events. With "data: a\n\ndata: b" pending, one event is
            // stored and "data: b" waits for the next chunk.
            for (std::size_t end; (end = pending_.find("\n\n")) != std::string::npos;) {
                events_.push_back(Event{pending_.substr(0, end + 2), Clock::now()});
                pending_.erase(0, end + 2);
            }
            changed_.notify_all();
            return body.size();
        };
        parser.on_chunk_body(on_body);
        bhttp::read_header(socket, buffer, parser, ec);
        if (!ec) {
            std::lock_guard lock(mutex_);
            header_ = true;
            status_ = parser.get().result_int();
            content_type_ = std::string(parser.get()[bhttp::field::content_type]);
            changed_.notify_all();
        }
        while (!ec && !parser.is_done())
            bhttp::read_some(socket, buffer, parser, ec);
    }
    std::lock_guard lock(mutex_);
    // Cleared under the lock while the socket is still open, so close() cannot shut down a
    // descriptor number that has since been reused.
    fd_ = -1;
    ended_ = true;
    changed_.notify_all();
}

bool SseReader::wait_for_header(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // The wait also succeeds when the stream ends, so the second test turns an end without a
    // header into false.
    return changed_.wait_for(lock, timeout, [this] { return header_ || ended_; }) && header_;
}

bool SseReader::wait_for_events(std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return events_.size() >= n || ended_; }) &&
           events_.size() >= n;
}

bool SseReader::wait_for_end(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [this] { return ended_; });
}

std::vector<SseReader::Event> SseReader::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

std::vector<std::string> SseReader::texts() const {
    std::vector<std::string> out;
    for (const auto& e : events())
        out.push_back(e.text);
    return out;
}

std::vector<Json> SseReader::fragments() const {
    std::vector<Json> out;
    for (const auto& e : events()) {
        const std::string prefix = "data: ";
        // Text that does not parse becomes a default Json, which keeps the indexes equal to those
        // of events().
        out.push_back(parse_json(e.text.substr(prefix.size())).value_or(Json()));
    }
    return out;
}

unsigned SseReader::status() const {
    std::lock_guard lock(mutex_);
    return status_;
}

std::string SseReader::content_type() const {
    std::lock_guard lock(mutex_);
    return content_type_;
}

bool SseReader::ended() const {
    std::lock_guard lock(mutex_);
    return ended_;
}

// A stream buffer that keeps whole lines with their time and passes every byte on.
class LogRecorder::Buffer : public std::streambuf {
  public:
    Buffer(std::ostream& stream, std::mutex& mutex, std::vector<Line>& lines)
        : stream_(stream), previous_(stream.rdbuf()), mutex_(mutex), lines_(lines) {
        stream_.rdbuf(this);
    }
    ~Buffer() override { stream_.rdbuf(previous_); }

  protected:
    // No put area is set, so single characters arrive here and take the same path as whole
    // strings.
    int overflow(int c) override {
        if (c == traits_type::eof())
            return traits_type::not_eof(c);
        const char ch = static_cast<char>(c);
        xsputn(&ch, 1);
        return c;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        previous_->sputn(s, n);
        std::lock_guard lock(mutex_);
        for (std::streamsize i = 0; i < n; ++i) {
            if (s[i] == '\n') {
                // "ab\ncd" records "ab" without its line feed, timed at the line feed, and keeps
                // "cd" for later.
                lines_.push_back(Line{partial_, Clock::now()});
                partial_.clear();
            } else {
                partial_.push_back(s[i]);
            }
        }
        return n;
    }
    int sync() override { return previous_->pubsync(); }

  private:
    std::ostream& stream_;
    std::streambuf* previous_;
    std::mutex& mutex_;
    std::vector<Line>& lines_;
    std::string partial_;  // guarded by mutex_
};

LogRecorder::LogRecorder()
    : out_(std::make_unique<Buffer>(std::cout, mutex_, lines_)),
      err_(std::make_unique<Buffer>(std::cerr, mutex_, lines_)) {}

// Defined here because destroying the pointers needs the complete Buffer. They are declared last
// and so go first, while the mutex and lines they refer to still exist.
LogRecorder::~LogRecorder() = default;

std::vector<LogRecorder::Line> LogRecorder::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

std::vector<LogRecorder::Line> LogRecorder::starting_with(const std::string& prefix) const {
    std::vector<Line> out;
    for (auto& line : lines()) {
        if (line.text.rfind(prefix, 0) == 0)
            out.push_back(std::move(line));
    }
    return out;
}

bool LogRecorder::wait_for(const std::string& prefix, std::size_t count,
                           std::chrono::milliseconds timeout) {
    // Polls, since Buffer signals nothing when a line arrives; the count includes lines recorded
    // before this call.
    return kolmir::testing::eventually([&] { return starting_with(prefix).size() >= count; },
                                       timeout);
}

}  // namespace kolmir::call::testing
