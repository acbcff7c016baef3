#include "sync_engine.h"

#include <stdexcept>

#include "kolmir/log.h"

namespace kolmir {
namespace {

std::int64_t count_of(const std::vector<std::pair<std::string, std::int64_t>>& counts,
                      const char* status) {
    for (const auto& [name, n] : counts) {
        if (name == status)
            return n;
    }
    return 0;
}

// The server's id for an accepted upload; null when the reply names none.
std::optional<std::string> submission_id_of(const Json& reply) {
    if (!reply.is_object()) {
        throw std::runtime_error("backend accepted an upload with a reply that is not an object");
    }
    const auto it = reply.find("submission_id");
    if (it == reply.end() || it->is_null())
        return std::nullopt;
    return it->is_string() ? it->get<std::string>() : json_text(*it);
}

}  // namespace

Json SyncResult::to_json() const {
    Json out = Json::object();
    out["attempted"] = attempted;
    out["synced"] = synced;
    out["still_queued"] = still_queued;
    out["failed"] = failed;
    out["errors"] = errors;
    return out;
}

SyncResult sync_pending(TranscriptBuffer& buffer, KolmirClient& client,
                        const std::atomic<bool>* stop) {
    SyncResult result;
    const auto rows = buffer.pending();
    for (const auto& row : rows) {
        if (stop && stop->load())
            break;
        ++result.attempted;
        if (row.segments_problem) {
            // Nothing sound can be sent for it: the row is kept (never deleted), counted as a
            // failed attempt so the queue shows why it does not go up, and the pass goes on.
            const std::string message =
                "stored transcript cannot be uploaded: " + *row.segments_problem;
            log_error_line("[orchestrator] submission " + std::to_string(row.id) + ": " + message +
                           "; the row is kept");
            buffer.mark_attempt_failed(row.id, message);
            result.errors.push_back("submission " + std::to_string(row.id) + ": " + message);
            continue;
        }
        Json reply;
        try {
            reply = client.ingest(row.ingest_payload());
        } catch (const KolmirAPIError& e) {
            buffer.mark_attempt_failed(row.id, e.what());
            result.errors.push_back("submission " + std::to_string(row.id) + ": " + e.what());
            // No answer at all: every later row would wait out the same time-out (20 s each, a
            // minute for three rows at the end of a call). They stay as they are, with no
            // attempt counted, for the next trigger. An answer (even a 5xx) is about its own
            // row only, so the pass goes on after one.
            if (e.unanswered())
                break;
            continue;
        }
        buffer.mark_synced(row.id, submission_id_of(reply));
        ++result.synced;
    }
    const auto counts = buffer.counts();
    result.still_queued = count_of(counts, STATUS_QUEUED);
    result.failed = count_of(counts, STATUS_FAILED);
    return result;
}

std::pair<Submission, SyncResult> enqueue_and_sync(TranscriptBuffer& buffer, KolmirClient& client,
                                                   const NewTranscript& transcript) {
    Submission row = buffer.enqueue(transcript);
    SyncResult result = sync_pending(buffer, client);
    return {std::move(row), std::move(result)};
}

}  // namespace kolmir
