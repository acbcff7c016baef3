#include "deepgram_stream.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "kolmir/log.h"
#include "kolmir/settings.h"
#include "kolmir/text.h"
#include "wss_client.h"

namespace kolmir::stt {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr const char* CLOSE_STREAM_MESSAGE = R"({"type": "CloseStream"})";

std::string kilobytes(std::size_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", static_cast<double>(bytes) / 1024.0);
    return text;
}

bool is_cancellation(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
        return e.code() == asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

}  // namespace

std::string listen_query() {
    return "model=nova-3&encoding=linear16&sample_rate=16000&channels=2&multichannel=true"
           "&interim_results=true&smart_format=true&punctuate=true&endpointing=300";
}

double ping_seconds_from(const std::optional<std::string>& setting) {
    const std::string text = trim(setting.value_or(""));
    if (text.empty())
        return DEFAULT_PING_S;
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size() || !std::isfinite(value) || !(value > 0))
        return DEFAULT_PING_S;
    return value;
}

DeepgramStream::DeepgramStream(asio::any_io_executor loop, Settings& settings, UsageLedger& ledger,
                               std::optional<std::string> api_key)
    : loop_(loop), settings_(settings), ledger_(ledger), state_changed_(loop) {
    api_key_ = (api_key && !api_key->empty()) ? *api_key
                                              : settings_.get_nonempty_or("DEEPGRAM_API_KEY", "");
    if (api_key_.empty())
        throw std::runtime_error("DEEPGRAM_API_KEY not set");
    if (!is_safe_header_value(api_key_))
        throw std::runtime_error("DEEPGRAM_API_KEY holds characters a request header cannot carry");
}

DeepgramStream::~DeepgramStream() {
    if (ws_)
        ws_->abort();
    record_minutes();
}

bool DeepgramStream::is_connected() const {
    return ws_ && !connecting_ && ws_->is_open();
}

asio::awaitable<void> DeepgramStream::connect() {
    if (close_started_)
        throw std::runtime_error("the Deepgram stream is closed");
    if (ws_)
        co_return;
    ledger_.check_ceiling();

    const std::string endpoint =
        settings_.get_nonempty_or("KOLMIR_DEEPGRAM_URL", DEFAULT_DEEPGRAM_URL);
    if (endpoint.find_first_of("?#") != std::string::npos) {
        throw std::runtime_error("KOLMIR_DEEPGRAM_URL must name the endpoint without a query: \"" +
                                 to_valid_utf8(endpoint) + "\"");
    }
    const double ping_s = ping_seconds_from(settings_.get("KOLMIR_DEEPGRAM_PING_S"));
    WssConnectOptions options;
    options.url = endpoint + "?" + listen_query();
    options.headers = {{"Authorization", "Token " + api_key_}};
    options.handshake_timeout = HANDSHAKE_TIMEOUT;
    options.max_message_bytes = MAX_MESSAGE_BYTES;
    options.ping_interval =
        std::chrono::milliseconds(std::max<long long>(1, std::llround(ping_s * 1000.0)));

    ws_ = std::make_unique<WssClient>(loop_);
    connecting_ = true;
    std::exception_ptr failure;
    try {
        co_await ws_->connect(std::move(options));
    } catch (const WssError& e) {
        failure = std::make_exception_ptr(
            std::runtime_error(std::string("Deepgram connection failed: ") + e.what()));
    } catch (...) {
        failure = std::current_exception();
    }
    connecting_ = false;
    state_changed_.notify_all();
    if (failure) {
        ws_.reset();  // nothing opened: nothing will be recorded
        std::rethrow_exception(failure);
    }
    started_ = std::chrono::system_clock::now();
    log_line("[stt] connected to Deepgram");
}

asio::awaitable<void> DeepgramStream::transcribe(audio::ChunkSource& source,
                                                 FragmentHandler on_fragment) {
    if (transcribing_)
        throw std::logic_error("transcribe is already running on this stream");
    if (close_started_)
        co_return;       // the connection is over: nothing more will come
    while (connecting_)  // a connect() of another task is under way
        co_await state_changed_.wait();
    if (!ws_)
        co_await connect();
    if (close_started_)
        co_return;
    transcribing_ = true;

    stop_sending_ = false;
    send_failure_.clear();
    send_running_ = true;
    auto send_finished = [this](std::exception_ptr) {
        send_running_ = false;
        state_changed_.notify_all();
    };
    asio::co_spawn(loop_, send_loop(source),
                   asio::bind_cancellation_slot(send_cancel_.slot(), send_finished));

    std::exception_ptr receive_error;
    try {
        co_await receive_loop(on_fragment);
    } catch (...) {
        receive_error = std::current_exception();
    }
    // A cancelled caller would make every later co_await throw; the send task must still be
    // stopped and awaited, since it uses `source`.
    co_await asio::this_coro::reset_cancellation_state();
    stop_sending();
    co_await wait_for_send_loop();
    transcribing_ = false;
    state_changed_.notify_all();

    // Our own close ends the read from this side: that is the normal end, not an error.
    if (receive_error && ws_close_called_ && is_cancellation(receive_error))
        receive_error = nullptr;
    // A write that fails (a reset connection) makes the stream drop the pending read as
    // cancelled; the connection was lost all the same, and the write says why.
    if (receive_error && is_cancellation(receive_error) && !send_failure_.empty())
        receive_error = std::make_exception_ptr(WssError("connection lost: " + send_failure_));
    if (receive_error)
        std::rethrow_exception(receive_error);
}

asio::awaitable<void> DeepgramStream::receive_loop(const FragmentHandler& on_fragment) {
    for (;;) {
        WssMessage message = co_await ws_->read();
        if (message.kind == WssMessage::Kind::closed) {
            // 1000 normal, 1001 going away, 0 (no code given): a regular end.
            if (message.close_code == 1000 || message.close_code == 1001 ||
                message.close_code == 0 || close_started_)
                co_return;
            throw std::runtime_error("Deepgram closed the connection: code " +
                                     std::to_string(message.close_code) +
                                     (message.data.empty() ? "" : " (" + message.data + ")"));
        }
        if (message.kind == WssMessage::Kind::binary)
            continue;
        const auto parsed = parse_message(message.data);
        if (!parsed)
            continue;
        ++messages_received_;
        if (messages_received_ <= 3 || messages_received_ % 30 == 0) {
            log_line("[stt] recv #" + std::to_string(messages_received_) + " " +
                     describe_message(*parsed));
        }
        if (auto fragment = fragment_from_message(*parsed))
            on_fragment(*fragment);
    }
}

asio::awaitable<void> DeepgramStream::send_loop(audio::ChunkSource& source) {
    std::size_t chunks = 0;
    std::size_t bytes = 0;
    for (;;) {
        std::optional<std::string> chunk;
        std::string source_error;
        waiting_for_chunk_ = true;
        try {
            chunk = co_await source.next_chunk();
        } catch (const boost::system::system_error& e) {
            if (e.code() != asio::error::operation_aborted)
                source_error = e.what();
        } catch (const std::exception& e) {
            source_error = e.what();
        }
        waiting_for_chunk_ = false;
        if (!source_error.empty())
            log_line("[stt] send loop ended: " + source_error);
        if (!chunk || stop_sending_)
            break;
        const auto error = co_await ws_->write_binary(*chunk);
        if (error) {
            log_line("[stt] send loop ended: " + error.message());
            if (error != asio::error::operation_aborted)
                send_failure_ = error.message();
            break;
        }
        ++chunks;
        bytes += chunk->size();
        if (chunks % 20 == 0)
            log_line("[stt] sent " + std::to_string(chunks) + " chunks (" + kilobytes(bytes) +
                     " KB)");
    }
    log_line("[stt] send loop done. total: " + std::to_string(chunks) + " chunks, " +
             kilobytes(bytes) + " KB");
}

void DeepgramStream::stop_sending() {
    stop_sending_ = true;
    // Only a wait for audio is cancelled: cancelling a write half-way would break the socket.
    if (send_running_ && waiting_for_chunk_)
        send_cancel_.emit(asio::cancellation_type::terminal);
}

asio::awaitable<void> DeepgramStream::wait_for_send_loop() {
    const auto deadline = std::chrono::steady_clock::now() + SEND_STOP_LIMIT;
    while (send_running_ && std::chrono::steady_clock::now() < deadline)
        co_await state_changed_.wait_until(deadline);
    // A write the peer does not take (its window full, nobody left to notice a missing pong)
    // would hold the end forever: the connection is over anyway, so cut it.
    if (send_running_ && !waiting_for_chunk_ && ws_)
        ws_->abort();
    while (send_running_)
        co_await state_changed_.wait();
}

asio::awaitable<void> DeepgramStream::close(std::chrono::milliseconds drain_limit) {
    if (closed_)
        co_return;
    if (close_started_) {
        while (!closed_)
            co_await state_changed_.wait();
        co_return;
    }
    close_started_ = true;

    std::exception_ptr interrupted;
    try {
        co_await polite_close(drain_limit);
    } catch (...) {
        interrupted = std::current_exception();  // cancelled: finish the bookkeeping anyway
    }
    if (interrupted && ws_)
        ws_->abort();
    record_minutes();
    closed_ = true;
    state_changed_.notify_all();
}

asio::awaitable<void> DeepgramStream::polite_close(std::chrono::milliseconds drain_limit) {
    if (connecting_) {
        ws_->abort();
        while (connecting_)
            co_await state_changed_.wait();
    }
    if (!ws_)
        co_return;
    if (ws_->is_open()) {
        // No audio may follow "CloseStream"; the capture is normally stopped already, which
        // ends the send loop by itself.
        if (transcribing_)
            stop_sending();
        co_await ws_->write_text(CLOSE_STREAM_MESSAGE);  // an error shows in the read
        // The service answers with the results of the audio it still holds and then closes
        // the connection; those results are the call's last words.
        if (transcribing_) {
            const auto deadline = std::chrono::steady_clock::now() + drain_limit;
            while (transcribing_ && std::chrono::steady_clock::now() < deadline)
                co_await state_changed_.wait_until(deadline);
        } else {
            auto idle_timer = asio::steady_timer(loop_, IDLE_CLOSE_WAIT);
            co_await (discard_until_closed() || idle_timer.async_wait(asio::use_awaitable));
        }
    }
    ws_close_called_ = true;
    co_await ws_->close(CLOSE_TIMEOUT);
    while (transcribing_)
        co_await state_changed_.wait();
}

asio::awaitable<void> DeepgramStream::discard_until_closed() {
    try {
        for (;;) {
            const WssMessage message = co_await ws_->read();
            if (message.kind == WssMessage::Kind::closed)
                co_return;
        }
    } catch (const std::exception&) {
    }
}

void DeepgramStream::record_minutes() {
    if (!started_)
        return;
    const std::chrono::duration<double> elapsed = std::chrono::system_clock::now() - *started_;
    started_.reset();
    const double minutes = elapsed.count() / 60.0;
    char shown[32];
    std::snprintf(shown, sizeof shown, "%.2f", minutes);
    try {
        ledger_.log_session(minutes, MODEL);
        log_line(std::string("[stt] session ended (") + shown + " min logged)");
    } catch (const std::exception& e) {
        log_error_line(std::string("[stt] ERROR: session ended but its ") + shown +
                       " min were not written to the usage ledger: " + e.what() +
                       " (they still count toward the cap until the orchestrator restarts)");
    }
}

}  // namespace kolmir::stt
