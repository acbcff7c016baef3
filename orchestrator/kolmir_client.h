#pragma once
// The orchestrator's only way to the KOLMIR backend: a thin JSON-over-HTTP client for sign-in,
// entities and transcript upload. Every request opens a fresh connection; every transport failure
// and every unexpected status becomes one KolmirAPIError whose message is fit to show a user.
//
// Threads: a client is not shared; each route call or sync pass makes its own on its own thread.

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>

#include "kolmir/json.h"

namespace kolmir {

inline constexpr double DEFAULT_BACKEND_TIMEOUT_S = 20.0;
// The four endpoints answer a token, an entity list or a small receipt: a few MiB is plenty.
inline constexpr std::size_t MAX_BACKEND_REPLY_BYTES = 4 * 1024 * 1024;

class KolmirAPIError : public std::runtime_error {
public:
    KolmirAPIError(std::string message, std::optional<int> status, bool unanswered = false)
        : std::runtime_error(std::move(message)), status_(status), unanswered_(unanswered) {}
    // The status the backend answered; nullopt when no answer was received.
    std::optional<int> status() const { return status_; }
    // No HTTP answer came at all (refused, timed out, TLS failure, cut off mid-reply): the
    // backend is out of reach, unlike a refusal or a malformed reply that it did send.
    bool unanswered() const { return unanswered_; }

private:
    std::optional<int> status_;
    bool unanswered_ = false;
};

class KolmirClient {
public:
    explicit KolmirClient(std::string base_url, std::optional<std::string> token = std::nullopt,
                          double timeout_s = DEFAULT_BACKEND_TIMEOUT_S);

    // POST /auth/login; keeps the returned token for later requests.
    Json login(const std::string& email, const std::string& password);
    // GET /entities: a JSON array of entity objects.
    Json list_entities();
    // POST /entities; "description" is sent only when not empty.
    Json create_entity(const std::string& name, const std::string& entity_type,
                       const std::string& description = "");
    // POST /ingest with the payload unchanged.
    Json ingest(const Json& payload);

    const std::string& base_url() const { return base_url_; }
    const std::optional<std::string>& token() const { return token_; }

private:
    Json request(const char* method, const std::string& path, const Json* body, bool with_token,
                 std::initializer_list<int> success_statuses);

    std::string base_url_;
    std::optional<std::string> token_;
    double timeout_s_;
};

// The message of a refusal, from the status and the raw body of the answer.
std::string refusal_message(int status, const std::string& body);

}  // namespace kolmir
