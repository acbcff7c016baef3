#include "call_service.h"

#include "api_errors.h"
#include "entry.h"
#include "health/fixes.h"
#include "kolmir/log.h"
#include "kolmir/run_blocking.h"
#include "kolmir/settings.h"
#include "local_api.h"
#include "sync_engine.h"

namespace kolmir::call {

namespace asio = boost::asio;
using http::Request;
using http::Response;

namespace {

// The stored session's e-mail when it is a non-empty string, else the placeholder.
std::string submitter_of(const Json& stored_session) {
    const auto it = stored_session.find("email");
    if (it != stored_session.end() && it->is_string() && !it->get<std::string>().empty())
        return it->get<std::string>();
    return PLACEHOLDER_SUBMITTER;
}

// Writes the queued events until the end mark; stops early when the client has gone. The queue
// leaves the session's list however this ends (the server cancels it when the client leaves).
asio::awaitable<void> write_events(std::shared_ptr<SubscriberQueue> queue, CallSession* session,
                                   http::StreamWriter& writer) {
    struct Unsubscribe {
        CallSession* session;
        std::shared_ptr<SubscriberQueue> queue;
        ~Unsubscribe() { session->unsubscribe(queue); }
    } unsubscribe{session, queue};
    for (;;) {
        std::optional<EventText> event = co_await queue->next();
        if (!event)
            break;
        if (!co_await writer.write(**event))
            break;
    }
}

}  // namespace

CallService::CallService(LocalApiService& api) : api_(api) {}

CallService::~CallService() = default;

CallSession& CallService::session() {
    if (session_)
        return *session_;
    // The process's ledger for the process's settings; a service on settings of its own (tests)
    // gets a ledger on those.
    stt::UsageLedger* ledger = nullptr;
    if (&api_.settings() == &Settings::process()) {
        ledger = &stt::UsageLedger::process();
    } else {
        if (!own_ledger_)
            own_ledger_ = std::make_unique<stt::UsageLedger>(api_.settings(), bundle_dir());
        ledger = own_ledger_.get();
    }
    if (!journal_)
        journal_ = std::make_unique<CallJournal>(api_.buffer());
    Settings* settings = &api_.settings();
    CallEnvironment env{api_.loop(),
                        api_.pool(),
                        api_.remote_pool(),
                        api_.audio(),
                        api_.settings(),
                        *ledger,
                        journal_.get(),
                        [settings] { return health::create_call_input_aggregate(*settings); },
                        {}};
    session_ = std::make_unique<CallSession>(std::move(env));
    return *session_;
}

asio::awaitable<Response> CallService::start(const Request& request) {
    RequestBody body(request);
    std::string entity_id = body.required_string("entity_id");
    body.check();
    CallSession& call = session();

    LocalApiService* api = &api_;
    auto read_session = [api] {
        // The rebuild's aggregate name is fixed by whichever comes first: this or a fix.
        health::process_fix_context(api->settings());
        return api->stores().load_session();
    };
    const Json stored = co_await run_blocking(api_.pool(), read_session);
    if (stored_token(stored).empty())
        throw HttpError(401, "not logged in");

    CallLabels labels{submitter_of(stored), source_device_label(api_.settings())};
    Json result;
    std::string failure;
    try {
        result = co_await call.start(std::move(entity_id), std::move(labels));
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (!failure.empty()) {
        log_line("[session] start failed: " + failure);
        throw HttpError(500, "audio/STT start failed: " + failure);
    }
    co_return Response::json(200, result);
}

asio::awaitable<Submission> CallService::store(const FinishedCall& call) {
    // Every journaled fragment of the call is on disk before the transcript replaces them.
    if (journal_) {
        CallJournal* journal = journal_.get();
        auto flush = [journal] {
            journal->wait_idle();
            return true;
        };
        co_await run_blocking(api_.pool(), flush);
    }
    LocalApiService* api = &api_;
    auto enqueue = [api, call] {
        NewTranscript transcript;
        transcript.entity_id = call.entity_id;
        transcript.submitter_email = submitter_of(api->stores().load_session());
        transcript.captured_start = call.captured_start;
        transcript.captured_end = call.captured_end;
        transcript.source_device = source_device_label(api->settings());
        transcript.segments = call.segments;
        transcript.journal_call_id = call.call_id;
        return api->buffer().enqueue(transcript);
    };
    Submission row = co_await run_blocking(api_.pool(), enqueue);
    // Stored: the session may let go of it (unless a new call has begun meanwhile).
    if (session_ && session_->call_id() == call.call_id && !session_->is_active())
        session_->reset();
    co_return row;
}

asio::awaitable<Response> CallService::stop(const Request&) {
    CallSession& call = session();
    const Json result = co_await call.stop();
    if (!result.value("ok", false))
        throw HttpError(400, result.value("error", std::string("no active session")));
    // Taken in one step, so a start or another stop in the meantime cannot mix calls.
    const std::optional<FinishedCall> finished = call.finished_call();
    if (!finished)
        throw std::runtime_error("the stopped call has no data");

    const Submission row = co_await store(*finished);
    // The upload waits on the backend: the remote pool. The transcript is stored whatever
    // happens here.
    LocalApiService* api = &api_;
    auto sync = [api] {
        KolmirClient client = api->get_client();
        return sync_pending(api->buffer(), client);
    };
    const SyncResult synced = co_await run_blocking(api_.remote_pool(), sync);

    Json answer = result;
    answer["buffered_submission_id"] = row.id;
    answer["segments"] = finished->segments.size();
    answer["sync"] = synced.to_json();
    co_return Response::json(200, answer);
}

Response event_stream_response(CallSession& session) {
    std::shared_ptr<SubscriberQueue> queue = session.subscribe();
    Response response;
    response.content_type = "text/event-stream";
    CallSession* subscribed_to = &session;
    response.stream = [queue, subscribed_to](http::StreamWriter& writer) {
        return write_events(queue, subscribed_to, writer);
    };
    return response;
}

asio::awaitable<Response> CallService::stream(const Request&) {
    co_return event_stream_response(session());
}

asio::awaitable<Response> CallService::status(const Request&) {
    // A call still being brought up has no call id yet, and one being stopped is over for the
    // page: neither is shown as running.
    if (!session_ || !session_->is_active() || !session_->call_id() || !session_->started_at())
        co_return Response::json(200, Json{{"active", false}});
    Json answer = Json::object();
    answer["active"] = true;
    answer["call_id"] = *session_->call_id();
    answer["started_at"] = *session_->started_at();
    answer["entity_id"] = session_->entity_id().value_or("");
    co_return Response::json(200, answer);
}

void CallService::recover_journal() {
    try {
        recover_journaled_calls(api_.buffer());
    } catch (const std::exception& e) {
        log_error_line(std::string("[session] ERROR: recovering the call journal failed (it is "
                                   "kept for the next start): ") +
                       e.what());
    }
}

asio::awaitable<void> CallService::shutdown() {
    if (!session_)
        co_return;
    CallSession& call = *session_;
    call.close_for_shutdown();
    if (call.is_active())
        co_await call.stop(SHUTDOWN_STOP_BOUNDS);
    // A stopped call that is not stored yet (a running call just stopped, or a stop whose store
    // failed) is stored now; the next start's sync pass uploads it.
    const std::optional<FinishedCall> finished = call.finished_call();
    if (!finished)
        co_return;
    const Submission row = co_await store(*finished);
    log_line("[session] call " + std::to_string(finished->call_id) +
             " stored at shutdown as submission " + std::to_string(row.id) + " (" +
             std::to_string(finished->segments.size()) +
             " segment(s)); it is uploaded by the next start's sync");
}

}  // namespace kolmir::call
