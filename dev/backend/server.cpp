/*
 * Answers the backend's HTTP requests and can spoil the answers on demand. A request enters
 * dispatch(), which hands /admin paths to admin(); any other request is logged, checked against
 * the fault plan and, unless a fault prevents it, passed to run_route(), which runs the handler on
 * the worker pool. Handlers refuse a request by throwing ApiError, and run_route() turns that into
 * the response. Log entries are shared between the log and the request in progress, which fills in
 * the status late. bind() comes before serve(), and serve() returns once a shutdown has stopped
 * the loop.
 */
#include "server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>

#include "crypto.h"
#include "kolmir/log.h"
#include "kolmir/run_blocking.h"

namespace kolmir::backend_dev {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using verb = bhttp::verb;
using Request = http::Request;
using Response = http::Response;

namespace {

// Entry 1,001 pushes out the oldest one, which keeps the log's memory bounded.
constexpr std::size_t REQUEST_LOG_LIMIT = 1000;
// 65,536 bytes. Only the logged copy is cut; the route still reads the whole body.
constexpr std::size_t LOGGED_BODY_LIMIT = 64 * 1024;
constexpr auto SHUTDOWN_GRACE = std::chrono::seconds(5);

// A refusal with the backend's error object: {"error": {"code", "message", ...}}.
class ApiError : public std::runtime_error {
  public:
    ApiError(unsigned status, std::string code, const std::string& message,
             Json extra = Json::object())
        : std::runtime_error(message),
          status_(status),
          code_(std::move(code)),
          extra_(std::move(extra)) {}
    // The extra members are set after code and message, beside them in the same object, so an
    // extra called "code" or "message" would replace the standard one. An ingest conflict, for
    // example, adds "idem_key" there.
    Response response() const {
        Json error{{"code", code_}, {"message", what()}};
        for (const auto& [name, value] : extra_.items())
            error[name] = value;
        return Response::json(status_, Json{{"error", error}});
    }

  private:
    unsigned status_;
    std::string code_;
    Json extra_;
};

// For coroutines that answer directly. Only the job in run_route() catches ApiError, so admin()
// has to return its refusals instead of throwing them.
Response error_response(unsigned status, const std::string& code, const std::string& message) {
    return ApiError(status, code, message).response();
}

// Refuses text that does not parse and valid JSON of another type, such as [] or 7, with the same
// 422. BodyReader relies on getting an object.
Json parse_object_body(const Request& request) {
    auto body = parse_json(request.body);
    if (!body || !body->is_object()) {
        throw ApiError(422, "validation_error", "the request body must be a JSON object");
    }
    return std::move(*body);
}

// Collects every problem of a body before refusing it, so one answer names all of them.
class BodyReader {
  public:
    explicit BodyReader(const Json& body) : body_(body) {}

    // Records a problem and returns an empty string instead of throwing, so the caller can go on
    // reading the other fields. The result means something only after check() has returned. A null
    // member counts as missing.
    std::string text(const char* name, bool allow_empty = true) {
        const auto it = body_.find(name);
        if (it == body_.end() || it->is_null()) {
            problem(name, "is required");
            return {};
        }
        if (!it->is_string()) {
            problem(name, "must be a string");
            return {};
        }
        // Only a zero-length string is refused; a single space passes.
        if (!allow_empty && it->get<std::string>().empty())
            problem(name, "must not be empty");
        return it->get<std::string>();
    }
    // Missing and null both give an empty string without a problem, so the caller cannot tell them
    // from an empty text.
    std::string optional_text(const char* name) {
        const auto it = body_.find(name);
        if (it == body_.end() || it->is_null())
            return {};
        if (!it->is_string()) {
            problem(name, "must be a string or null");
            return {};
        }
        return it->get<std::string>();
    }
    // Returns a copy of the array. An empty array is accepted, while a single item that is not an
    // object makes the whole result empty and records one problem for the field.
    Json array_of_objects(const char* name) {
        const auto it = body_.find(name);
        if (it == body_.end() || it->is_null()) {
            problem(name, "is required");
        } else if (!it->is_array()) {
            problem(name, "must be an array");
        } else {
            for (const auto& item : *it) {
                if (!item.is_object()) {
                    problem(name, "must hold only objects");
                    return Json::array();
                }
            }
            return *it;
        }
        return Json::array();
    }
    // Call it after the last read and before using any value. A body with no name and a numeric
    // type gives "name is required; type must be a string", and the same texts by field name under
    // "fields".
    void check() const {
        if (fields_.empty())
            return;
        std::string message;
        for (const auto& [name, what] : fields_.items()) {
            message += (message.empty() ? "" : "; ") + name + " " + what.get<std::string>();
        }
        throw ApiError(422, "validation_error", message, Json{{"fields", fields_}});
    }

  private:
    // Keeps one text per field: a later problem with the same name replaces the earlier one.
    void problem(const char* name, const char* what) { fields_[name] = what; }
    // A reference, so the parsed body must outlive the reader; the handlers keep both as locals,
    // body first.
    const Json& body_;
    Json fields_ = Json::object();
};

// Decodes form-style text: "a+b%2Fc" becomes "a b/c". An incomplete or malformed escape is copied
// as it stands, so "a%2" stays "a%2". The unsigned char casts are needed because isxdigit() is
// undefined for negative values.
std::string percent_decode(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() &&
                   std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
                   std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            // Both digits were checked above, so stoi() cannot throw here. Each escape yields one
            // byte, which lets a multi-byte UTF-8 character come together over several escapes.
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The first matching parameter wins. Absent gives nullopt, whereas "?segments" and "?segments="
// both give an empty string; truthy() depends on that difference. Names are decoded before they
// are compared.
std::optional<std::string> query_param(const std::string& target, const std::string& name) {
    const auto q = target.find('?');
    if (q == std::string::npos)
        return std::nullopt;
    std::size_t pos = q + 1;
    // The <= allows a last, empty piece after a trailing '&'. There `end` equals the size, so
    // `pos` moves one past it and the loop ends; substr() never gets a start beyond the size.
    while (pos <= target.size()) {
        const auto end = std::min(target.find('&', pos), target.size());
        const std::string pair = target.substr(pos, end - pos);
        const auto eq = pair.find('=');
        if (percent_decode(pair.substr(0, eq)) == name) {
            return eq == std::string::npos ? std::string() : percent_decode(pair.substr(eq + 1));
        }
        pos = end + 1;
    }
    return std::nullopt;
}

// A parameter given without a value counts as yes, so "?segments" is enough to switch the flag on.
// The comparison is case-sensitive: "True" is a no.
bool truthy(const std::optional<std::string>& value) {
    return value && (value->empty() || *value == "1" || *value == "true" || *value == "yes");
}

// Sign-in bodies carry passwords: the request log keeps their shape, not the secret.
std::string body_for_log(const std::string& body, bool& truncated) {
    // Looks at the body's own members, not nested ones, and does so for any path. The result is
    // serialised anew, so its spacing can differ from what the client sent.
    auto parsed = parse_json(body);
    if (parsed && parsed->is_object() && parsed->contains("password")) {
        (*parsed)["password"] = "[redacted]";
        return json_text(*parsed);
    }
    // A body of 65,536 bytes is kept whole; one byte more sets the flag and loses that byte.
    truncated = body.size() > LOGGED_BODY_LIMIT;
    return body.substr(0, LOGGED_BODY_LIMIT);
}

}  // namespace

// Held by shared_ptr from both the log and dispatch(), so an entry that the size limit or a reset
// removes while its request is still running can still take its status.
struct BackendDevServer::LoggedRequest {
    std::int64_t seq = 0;
    std::string received_at;
    std::string method;
    std::string target;
    std::string path;
    std::optional<std::string> authorization;
    std::string content_type;
    std::string body;
    bool body_truncated = false;
    std::optional<std::string> fault;
    std::optional<unsigned> status;  // none: no answer was written (dropped, or not done yet)

    // Unset optionals are written as null rather than left out, so readers find the same members
    // in each entry.
    Json to_json() const {
        Json out = Json::object();
        out["seq"] = seq;
        out["received_at"] = received_at;
        out["method"] = method;
        out["path"] = path;
        out["target"] = target;
        out["authorization_present"] = authorization.has_value();
        out["authorization"] = authorization ? Json(*authorization) : Json(nullptr);
        out["content_type"] = content_type;
        out["body"] = body;
        out["body_truncated"] = body_truncated;
        out["fault"] = fault ? Json(*fault) : Json(nullptr);
        out["status"] = status ? Json(*status) : Json(nullptr);
        return out;
    }
};

// The store's path is taken from config_, not from the parameter, which has been moved from by
// then. This needs config_ to stay declared before store_.
BackendDevServer::BackendDevServer(Config config)
    : config_(std::move(config)), store_(config_.data_dir / "backend.db") {
    if (!config_.seed_entities.empty()) {
        // Returns 0 when the table already holds entities, so a restart on the same data directory
        // adds nothing and logs nothing.
        const std::size_t seeded = store_.seed_entities(config_.seed_entities, DEMO_EMAIL);
        if (seeded > 0)
            log_line("[backend-dev] seeded " + std::to_string(seeded) + " entities");
    }
    // Paths are compared exactly, with no patterns or trailing slashes. Running jobs keep pointers
    // into this vector, so it must not change once serving has begun.
    routes_ = {
        {verb::get, "/health", &BackendDevServer::health},
        {verb::post, "/auth/login", &BackendDevServer::login},
        {verb::get, "/entities", &BackendDevServer::list_entities},
        {verb::post, "/entities", &BackendDevServer::create_entity},
        {verb::post, "/ingest", &BackendDevServer::ingest},
    };
    http::ServerOptions options;
    options.host = config_.host;
    options.port = config_.port;
    auto dispatcher = [this](Request& request) { return dispatch(request); };
    server_ = std::make_unique<http::Server>(loop_, options, dispatcher);
}

// Jobs on the pool use `this`, so the workers have to be finished before any member goes away.
// stop() abandons jobs that have not started; join() waits for the running ones.
BackendDevServer::~BackendDevServer() {
    pool_.stop();
    pool_.join();
}

// Separate from serve() so that the caller can handle a failed bind on its own and read port()
// before serving starts.
void BackendDevServer::bind() {
    server_->listen();
}

std::uint16_t BackendDevServer::port() const {
    return server_->port();
}

// A second call does nothing. main() calls this early and serve(true) calls it again, yet only one
// signal set and one wait exist.
void BackendDevServer::watch_signals() {
    if (signals_)
        return;
    // From here on the signals wait for the loop, however soon they come.
    signals_ = std::make_unique<asio::signal_set>(loop_, SIGTERM, SIGINT);
    // The wait is not renewed after the first signal. The set stays registered, so a further
    // SIGTERM during the shutdown does not take the default action and end the process.
    signals_->async_wait([this](const boost::system::error_code& ec, int signal_number) {
        // Cancelling the wait also calls this handler, with an error; that must not count as a
        // request to stop.
        if (ec)
            return;
        log_line(std::string("[backend-dev] received ") +
                 (signal_number == SIGTERM ? "SIGTERM" : "SIGINT") + ", shutting down");
        request_shutdown();
    });
}

// Serves once per object: afterwards the loop is stopped and the pool joined, and nothing here
// restarts them.
void BackendDevServer::serve(bool handle_signals) {
    if (handle_signals)
        watch_signals();
    server_->start();
    loop_.run();
    // Stopping the loop does not stop the workers. Joining lets store work that outlasted the
    // grace period finish before the caller goes on.
    pool_.join();
}

// Only posts to the loop, so shutting_down_ is read and written on one thread and needs no lock.
// Repeated calls find the flag set and start no second sequence. Called before serve(), the
// request waits until the loop runs.
void BackendDevServer::request_shutdown() {
    auto begin = [this] {
        if (shutting_down_)
            return;
        shutting_down_ = true;
        asio::co_spawn(loop_, shutdown_sequence(), asio::detached);
    };
    asio::post(loop_, begin);
}

// The waits are cancelled before waiting for idle; otherwise a long fault delay would use up the
// whole grace period. A delay that begins later sees shutting_down_ and returns at once.
asio::awaitable<void> BackendDevServer::shutdown_sequence() {
    server_->stop();
    // cancel() only queues the completion, so no coroutine resumes inside this loop and erases
    // from the set being walked.
    for (auto* timer : waiting_)
        timer->cancel();
    co_await server_->wait_until_idle(SHUTDOWN_GRACE);
    loop_.stop();
}

asio::awaitable<bool> BackendDevServer::wait(std::chrono::milliseconds delay) {
    if (shutting_down_)
        co_return false;
    // The timer lives in the coroutine frame, and its address is in waiting_ only while the wait
    // is pending. It has to be erased before the frame ends, or the shutdown would cancel a
    // dangling pointer.
    asio::steady_timer timer(loop_, delay);
    waiting_.insert(&timer);
    // as_tuple returns a cancellation as an error code instead of throwing it, so the erase below
    // runs in both cases.
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    waiting_.erase(&timer);
    co_return !ec;
}

asio::awaitable<Response> BackendDevServer::dispatch(Request& request) {
    // Handled before the logging and the fault plan: admin calls do not appear in the request log,
    // and a fault rule cannot block the call that would remove it. "/administrator" does not match
    // either test.
    if (request.path == "/admin" || request.path.rfind("/admin/", 0) == 0) {
        co_return co_await admin(request);
    }

    auto entry = std::make_shared<LoggedRequest>();
    // A reset empties the log but leaves this counter alone, so numbers keep rising and are not
    // reused while the server runs.
    entry->seq = next_request_seq_++;
    entry->received_at = utc_now_text();
    entry->method = request.method_text;
    entry->target = request.target;
    entry->path = request.path;
    // Tests for the field itself, so that a header sent with an empty value is logged as present
    // and a missing one as null.
    if (request.headers.find(bhttp::field::authorization) != request.headers.end()) {
        entry->authorization = request.header("Authorization");
    }
    entry->content_type = request.header("Content-Type");
    entry->body = body_for_log(request.body, entry->body_truncated);
    // Logged before the fault and the route run, so a request still in progress is already
    // visible, with a null status.
    request_log_.push_back(entry);
    while (request_log_.size() > REQUEST_LOG_LIMIT)
        request_log_.pop_front();

    const std::optional<FaultAction> fault = faults_.next(request.method_text, request.path);
    Response response;
    if (!fault) {
        response = co_await run_route(request);
    } else {
        entry->fault = kind_name(fault->kind);
        // What the route stored stays stored even when the switch below discards its answer. An
        // ingest saved before a drop is therefore answered as repeated when the client tries
        // again.
        if (fault->route_runs_first())
            response = co_await run_route(request);
        bool waited = true;
        if (fault->delay.count() > 0)
            waited = co_await wait(fault->delay);
        switch (fault->kind) {
            case FaultKind::status:
            case FaultKind::not_json:
            case FaultKind::process_then_status:
                // Starts from a fresh response so that no header of the route's own answer, such
                // as Idempotent-Replayed, reaches the client.
                response = Response{};
                response.status = fault->status;
                response.content_type = fault->content_type;
                response.body = fault->body;
                break;
            case FaultKind::drop:
            case FaultKind::process_then_drop:
                response.close_without_answer = true;
                break;
            case FaultKind::delay:
                // Cut short by the shutdown: the route never ran, and nobody gets an answer.
                if (waited) {
                    response = co_await run_route(request);
                } else {
                    response.close_without_answer = true;
                }
                break;
            // The answer was made before the wait, so it is sent even when the shutdown cut the
            // delay short.
            case FaultKind::process_then_delay:
                break;
        }
    }
    if (!response.close_without_answer)
        entry->status = response.status;
    log_line("[backend-dev] " + request.method_text + " " + request.path + " " +
             (response.close_without_answer ? std::string("(dropped)")
                                            : std::to_string(response.status)) +
             (fault ? std::string(" [fault: ") + kind_name(fault->kind) + "]" : std::string()));
    co_return response;
}

// The scan remembers whether the path exists under another method: DELETE /entities gives 405, GET
// /nothing gives 404. Both are answered without using a worker.
asio::awaitable<Response> BackendDevServer::run_route(const Request& request) {
    const Route* match = nullptr;
    bool path_known = false;
    for (const auto& route : routes_) {
        if (route.path != request.path)
            continue;
        path_known = true;
        if (route.method == request.method)
            match = &route;
    }
    if (!match) {
        co_return path_known
            ? error_response(405, "method_not_allowed",
                             request.method_text + " is not allowed on " + request.path)
            : error_response(404, "not_found", "no route " + request.path);
    }
    // Capturing the request by reference works because this coroutine stays suspended until the
    // job has answered. Exceptions become responses on the worker; ApiError must be caught first,
    // since it is also a std::exception and would otherwise turn into a 500.
    auto job = [this, match, &request]() -> Response {
        try {
            return (this->*(match->handler))(request);
        } catch (const ApiError& e) {
            return e.response();
        } catch (const std::exception& e) {
            log_error_line("[backend-dev] ERROR: " + request.method_text + " " + request.path +
                           " failed: " + e.what());
            return error_response(500, "internal_error", "the server failed: see its log");
        }
    };
    co_return co_await run_blocking(pool_, job);
}

// Ignores letter case. The pointer leads into config_, which is constant and lives as long as the
// server, so callers may keep it; nullptr means no such account.
const Account* BackendDevServer::find_account(const std::string& email) const {
    const std::string wanted = lower_case(email);
    for (const auto& account : config_.accounts) {
        if (lower_case(account.email) == wanted)
            return &account;
    }
    return nullptr;
}

// Goes from token to e-mail in the store, then from e-mail to account in the configuration. A
// stored token whose account is no longer configured is thus refused like an unknown one.
const Account& BackendDevServer::authenticate(const Request& request) {
    const std::string header = request.header("Authorization");
    if (header.empty()) {
        throw ApiError(401, "unauthorized", "this route needs an Authorization: Bearer token");
    }
    constexpr std::string_view scheme = "bearer ";
    std::string token;
    // The strict comparison leaves the token empty for a bare "Bearer " of 7 characters, and the
    // store is then not asked.
    if (header.size() > scheme.size() && lower_case(header.substr(0, scheme.size())) == scheme) {
        token = header.substr(scheme.size());
    }
    const auto owner = token.empty() ? std::nullopt : store_.token_owner(token);
    const Account* account = owner ? find_account(*owner) : nullptr;
    if (!account)
        throw ApiError(401, "unauthorized", "the bearer token is not valid");
    return *account;
}

// Needs no token, but it runs on the pool like the other routes, so it waits when all four workers
// are busy.
Response BackendDevServer::health(const Request&) {
    return Response::json(200, Json{{"ok", true}, {"service", "kolmir-backend-dev"}});
}

Response BackendDevServer::login(const Request& request) {
    const Json body = parse_object_body(request);
    BodyReader reader(body);
    const std::string email = reader.text("email");
    const std::string password = reader.text("password");
    reader.check();

    const Account* account = find_account(email);
    // Compare against something even for an unknown e-mail, so timing does not tell which
    // addresses exist.
    const bool password_ok = secrets_equal(password, account ? account->password : email);
    // The account test is needed as well: for an unknown address the password was compared with
    // the address itself, and those two can be equal. Both failures give the same answer.
    if (!account || !password_ok) {
        throw ApiError(401, "invalid_credentials", "Invalid e-mail or password");
    }
    // Uses the configured spelling of the address, not the one typed. Each sign-in adds a token
    // and leaves earlier ones valid.
    const std::string token = store_.issue_token(account->email);
    return Response::json(
        200,
        Json{{"token", token},
             {"user", {{"id", account->id}, {"email", account->email}, {"name", account->name}}}});
}

// Called only for the 401 it may throw; every account gets the same list.
Response BackendDevServer::list_entities(const Request& request) {
    authenticate(request);
    return Response::json(200, store_.list_entities());
}

// Authentication comes before parsing, so a request with both a bad token and a bad body gets the
// 401.
Response BackendDevServer::create_entity(const Request& request) {
    const Account& account = authenticate(request);
    const Json body = parse_object_body(request);
    BodyReader reader(body);
    const std::string name = reader.text("name", /*allow_empty=*/false);
    const std::string type = reader.text("type", /*allow_empty=*/false);
    const std::string description = reader.optional_text("description");
    reader.check();
    return Response::json(
        201, Json{{"entity", store_.create_entity(name, type, description, account.email)}});
}

Response BackendDevServer::ingest(const Request& request) {
    const Account& account = authenticate(request);
    const Json body = parse_object_body(request);
    BodyReader reader(body);
    IngestRequest ingest;
    ingest.submitter = account.email;
    ingest.entity_id = reader.text("entity_id", /*allow_empty=*/false);
    ingest.captured_start = reader.text("captured_start");
    ingest.captured_end = reader.text("captured_end");
    ingest.source_device = reader.text("source_device");
    ingest.idem_key = reader.text("idem_key", /*allow_empty=*/false);
    ingest.segments = reader.array_of_objects("segments");
    reader.check();
    // A plain (sorted-member) JSON value serialises the same whatever order the members came in.
    // (Converted from the body parsed above, so it is within the depth bound.)
    ingest.fingerprint = sha256_hex(
        nlohmann::json(body).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));

    const IngestOutcome outcome = store_.ingest(ingest);
    if (outcome.kind == IngestOutcome::Kind::conflict) {
        throw ApiError(422, "idempotency_conflict", outcome.problem,
                       Json{{"idem_key", ingest.idem_key}});
    }
    Response response =
        Response::json(200, Json{{"submission_id", outcome.submission_id}, {"status", "received"}});
    // A replay has the same status and body as the first answer, with the original submission_id;
    // this header is the only difference.
    if (outcome.kind == IngestOutcome::Kind::repeated) {
        response.headers.emplace_back("Idempotent-Replayed", "true");
    }
    return response;
}

// Runs on the event loop, so the fault plan and the log are used without a lock; only the store
// calls move to the pool.
asio::awaitable<Response> BackendDevServer::admin(const Request& request) {
    if (!config_.admin_token) {
        co_return error_response(403, "forbidden",
                                 "the admin routes are off: KOLMIR_DEV_ADMIN_TOKEN is not set");
    }
    const std::string given = request.header("X-Admin-Token");
    // An empty value is refused outright, whatever token is configured.
    if (given.empty() || !secrets_equal(given, *config_.admin_token)) {
        co_return error_response(403, "forbidden",
                                 "the admin routes need the X-Admin-Token header");
    }

    const auto& path = request.path;
    const bool get = request.method == verb::get;
    const bool post = request.method == verb::post;
    Json body = Json::object();
    // Runs before the path is looked at, so bad JSON gives 422 even on an unknown path. A body
    // that is valid but not an object passes and is left to the route.
    if (post && !request.body.empty()) {
        auto parsed = parse_json(request.body);
        if (!parsed) {
            co_return error_response(422, "validation_error", "the body is not valid JSON");
        }
        body = std::move(*parsed);
    }

    std::string refusal;
    if (path == "/admin/faults" && get)
        co_return Response::json(200, faults_.to_json());
    if ((path == "/admin/faults" || path == "/admin/random") && post) {
        // Plain calls only: nothing in here awaits, so the refusal is built right in the handler.
        try {
            if (path == "/admin/faults") {
                const Json rule = faults_.add_rule(body);
                log_line("[backend-dev] fault rule added: " + json_text(rule));
                co_return Response::json(200, Json{{"rule", rule}});
            }
            const Json random = faults_.set_random(body);
            log_line("[backend-dev] random faults: " +
                     (random.is_null() ? "off" : json_text(random)));
            co_return Response::json(200, Json{{"random", random}});
        } catch (const FaultRuleError& e) {
            refusal = e.what();
        }
        co_return error_response(422, "validation_error", refusal);
    }
    if (path == "/admin/requests" && get) {
        // Without the parameter every entry is listed, oldest first; with "?path=%2Fingest" only
        // those whose path is exactly "/ingest".
        const auto only_path = query_param(request.target, "path");
        Json list = Json::array();
        for (const auto& entry : request_log_) {
            if (!only_path || entry->path == *only_path)
                list.push_back(entry->to_json());
        }
        co_return Response::json(200, Json{{"requests", list}});
    }
    if (path == "/admin/submissions" && get) {
        const bool with_segments = truthy(query_param(request.target, "segments"));
        auto job = [this, with_segments] {
            return Response::json(200, Json{{"submissions", store_.submissions(with_segments)}});
        };
        co_return co_await run_blocking(pool_, job);
    }
    if (path == "/admin/reset" && post) {
        if (!body.is_object()) {
            co_return error_response(422, "validation_error", "the body must be a JSON object");
        }
        // The whole body is checked before anything is cleared, so {"wipe_data": 1} is refused
        // with nothing changed.
        bool wipe_data = false;
        bool wipe_sessions = false;
        for (const auto& [name, value] : body.items()) {
            if ((name != "wipe_data" && name != "wipe_sessions") || !value.is_boolean()) {
                co_return error_response(422, "validation_error",
                                         "the reset body takes only the booleans wipe_data and "
                                         "wipe_sessions");
            }
            (name == "wipe_data" ? wipe_data : wipe_sessions) = value.get<bool>();
        }
        // Happens on every reset, even with an empty body. Requests that arrive while the wipe
        // below runs go into the fresh log.
        faults_.clear();
        request_log_.clear();
        if (wipe_data || wipe_sessions) {
            auto job = [this, wipe_data, wipe_sessions] {
                store_.wipe(wipe_data, wipe_sessions);
                return true;
            };
            co_await run_blocking(pool_, job);
        }
        log_line(std::string("[backend-dev] reset") + (wipe_data ? " (data wiped)" : "") +
                 (wipe_sessions ? " (sessions wiped)" : ""));
        co_return Response::json(200, Json{{"ok", true}});
    }
    // Also reached by a known admin path with the wrong method: unlike run_route(), this gives
    // 404, not 405.
    co_return error_response(404, "not_found",
                             "no admin route " + request.method_text + " " + path);
}

}  // namespace kolmir::backend_dev
