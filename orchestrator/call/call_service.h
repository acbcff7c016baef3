#pragma once
// The call as the local API serves it: the one CallSession of the process (made at the first
// call route, with its journal and its usage ledger), the call routes, the journal's
// recovery at start-up and the storing of a running call at shutdown.
//
// Threads: the routes and the shutdown hook run on the event loop (with their blocking parts on
// the pools); the start-up hook runs on the serving thread before the loop serves anything.

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "call_journal.h"
#include "call_session.h"
#include "kolmir/http_server.h"

namespace kolmir {
class LocalApiService;
}

namespace kolmir::call {

// The shutdown's own bounds: signal (or lifeline) to exit must fit in the desktop shell's
// 5-second grace before it kills us, with the drain of the other requests after it.
inline constexpr StopBounds SHUTDOWN_STOP_BOUNDS{std::chrono::milliseconds(1000),
                                                 std::chrono::milliseconds(1000)};

// The answer of GET /call/stream: an event stream of a new subscriber of `session`, which it
// leaves when the stream ends or the client goes away.
http::Response event_stream_response(CallSession& session);

class CallService {
  public:
    explicit CallService(LocalApiService& api);
    ~CallService();
    CallService(const CallService&) = delete;
    CallService& operator=(const CallService&) = delete;

    // POST /call/start, POST /call/stop, GET /call/stream, GET /call/status (event loop).
    boost::asio::awaitable<http::Response> start(const http::Request& request);
    boost::asio::awaitable<http::Response> stop(const http::Request& request);
    boost::asio::awaitable<http::Response> stream(const http::Request& request);
    // {"active": true, "call_id", "started_at", "entity_id"} while a call runs, else
    // {"active": false}: how a page that loads mid-call (a reload, a restarted web process) finds
    // the call it must show. Never makes the session (and its audio layer) just to answer.
    boost::asio::awaitable<http::Response> status(const http::Request& request);

    // Start-up, before the start-up sync pass: calls left in the journal become stored
    // transcripts. Never throws (a failure is logged and the journal kept for the next start).
    void recover_journal();
    // Shutdown (SIGTERM, SIGINT, SIGHUP, the desktop app's lifeline): a running call is stopped,
    // which ends the open event streams, and its transcript is stored without uploading it; the
    // next start's sync pass uploads it.
    boost::asio::awaitable<void> shutdown();

  private:
    // The session, made at the first call route.
    CallSession& session();
    // Stores the stopped call (journal flushed first, then cleared in the same transaction);
    // returns the stored row. Resets the session when it still holds that call.
    boost::asio::awaitable<Submission> store(const FinishedCall& call);

    LocalApiService& api_;
    std::unique_ptr<stt::UsageLedger> own_ledger_;
    std::unique_ptr<CallJournal> journal_;
    std::unique_ptr<CallSession> session_;  // declared last: goes first
};

}  // namespace kolmir::call
