/*
 * Handlers that check a local request, pass it to the backend through a KolmirClient and answer
 * with JSON. Fields are read and checked before a client is made, so a malformed body never
 * reaches the backend. A KolmirAPIError from the relayed call leaves as an HttpError. Login also
 * stores the session and then tries a sync of queued transcripts, whose failure is only logged.
 */
#include "account_routes.h"

#include "api_errors.h"
#include "kolmir/log.h"
#include "sync_engine.h"

namespace kolmir::account_routes {

using http::Request;
using http::Response;

namespace {

// A backend refusal keeps its status; no answer at all is a bad gateway.
[[noreturn]] void relay_refusal(const KolmirAPIError& e) {
    throw HttpError(e.status() ? static_cast<unsigned>(*e.status()) : 502, e.what());
}

// `kind` is a Json type test such as &Json::is_string. A reply that is no object, lacks the field
// or holds another type gives null: {"token": 5} tested with is_string yields null, not 5.
Json member_or_null(const Json& reply, const char* name, bool (Json::*kind)() const noexcept) {
    if (!reply.is_object()) return nullptr;
    const auto it = reply.find(name);
    if (it == reply.end() || !((*it).*kind)()) return nullptr;
    return *it;
}

}  // namespace

Response login(LocalApiService& api, const Request& request) {
    RequestBody body(request);
    const std::string email = body.required_string("email");
    const std::string password = body.required_string("password");
    body.check();

    KolmirClient client = api.client_without_token();
    Json reply;
    try {
        reply = client.login(email, password);
    } catch (const KolmirAPIError& e) {
        relay_refusal(e);
    }
    Json session = Json::object();
    session["token"] = member_or_null(reply, "token", &Json::is_string);
    session["user"] = member_or_null(reply, "user", &Json::is_object);
    // The address the user typed, not one read from the reply.
    session["email"] = email;
    // Saved before the sync below, which builds its own client and needs the new session in place.
    api.stores().save_session(session);

    // Transcripts queued while signed out go up now, with the new token; the sign-in itself
    // succeeded whatever this pass meets.
    try {
        KolmirClient authenticated = api.get_client();
        sync_pending(api.buffer(), authenticated);
    } catch (const std::exception& e) {
        log_line(std::string("[orchestrator] sync after sign-in failed: ") + e.what());
    }

    Json answer = Json::object();
    answer["ok"] = true;
    // Only the user goes back to the caller; the token stays in the stored session.
    answer["user"] = session["user"];
    return Response::json(200, answer);
}

Response list_entities(LocalApiService& api, const Request&) {
    KolmirClient client = api.get_client();
    try {
        return Response::json(200, client.list_entities());
    } catch (const KolmirAPIError& e) {
        relay_refusal(e);
    }
}

Response create_entity(LocalApiService& api, const Request& request) {
    RequestBody body(request);
    const std::string name = body.required_string("name");
    const std::string type = body.required_string("type");
    // An absent or null description is sent as an empty string; a non-string one is still a
    // problem for check().
    const std::string description = body.optional_string("description").value_or("");
    body.check();

    KolmirClient client = api.get_client();
    try {
        return Response::json(200, client.create_entity(name, type, description));
    } catch (const KolmirAPIError& e) {
        relay_refusal(e);
    }
}

}  // namespace kolmir::account_routes
