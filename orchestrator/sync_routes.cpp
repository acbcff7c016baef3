#include "sync_routes.h"

#include "api_errors.h"
#include "kolmir/log.h"
#include "sync_engine.h"

namespace kolmir::sync_routes {

using http::Request;
using http::Response;

Response status(LocalApiService& api, const Request&) {
    // Rows first, counts after: two separate reads. Rows that need attention are all listed;
    // of the synced history only the newest few, so the answer costs the same however long the
    // history grows (the page polls it every few seconds).
    Json submissions = Json::array();
    for (const auto& row : api.buffer().status_rows(STATUS_SYNCED_SHOWN))
        submissions.push_back(submission_row_json(row, row.segment_count));
    Json answer = Json::object();
    answer["counts"] = counts_json(api.buffer().counts());
    answer["submissions"] = std::move(submissions);
    return Response::json(200, answer);
}

Response retry(LocalApiService& api, const Request&) {
    api.buffer().reset_failed_to_queued();
    KolmirClient client = api.get_client();
    const SyncResult result = sync_pending(api.buffer(), client);
    Json answer = Json::object();
    answer["ok"] = true;
    answer["result"] = result.to_json();
    return Response::json(200, answer);
}

Response ingest_synthetic(LocalApiService& api, const Request& request) {
    RequestBody body(request);
    NewTranscript transcript;
    transcript.entity_id = body.required_string("entity_id");
    transcript.captured_start = body.required_string("captured_start");
    transcript.captured_end = body.required_string("captured_end");
    transcript.source_device = body.optional_string("source_device").value_or("synthetic-test");
    transcript.segments = body.required_array_of_objects("segments");
    const auto submitter = body.optional_string("submitter_email");
    body.check();

    if (submitter && !submitter->empty()) {
        transcript.submitter_email = *submitter;
    } else {
        const Json session = api.stores().load_session();
        const auto email = session.find("email");
        transcript.submitter_email =
            (email != session.end() && email->is_string() && !email->get<std::string>().empty())
                ? email->get<std::string>()
                : PLACEHOLDER_SUBMITTER;
    }
    KolmirClient client = api.get_client();
    const auto [row, result] = enqueue_and_sync(api.buffer(), client, transcript);
    Json answer = Json::object();
    answer["ok"] = true;
    answer["buffered_submission_id"] = row.id;
    answer["sync"] = result.to_json();
    return Response::json(200, answer);
}

void startup_sync(LocalApiService& api) {
    if (stored_token(api.stores().load_session()).empty()) {
        log_line("[orchestrator] startup: not logged in, deferring sync");
        return;
    }
    try {
        KolmirClient client = api.get_client();
        const SyncResult r = sync_pending(api.buffer(), client, &api.stopping());
        log_line("[orchestrator] startup sync: attempted=" + std::to_string(r.attempted) +
                 " synced=" + std::to_string(r.synced) + " queued=" +
                 std::to_string(r.still_queued) + " failed=" + std::to_string(r.failed));
    } catch (const std::exception& e) {
        log_line(std::string("[orchestrator] startup sync error (will retry later): ") + e.what());
    }
}

}  // namespace kolmir::sync_routes
