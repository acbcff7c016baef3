#pragma once
// Drains the transcript buffer to the backend: one synchronous pass over the rows that still
// need uploading, run on the caller's thread whenever something triggers it (start-up, sign-in,
// the end of a call, "Retry now", a synthetic transcript). No timer, no retry loop: a row that
// fails waits in the buffer for the next trigger.

#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "kolmir/json.h"
#include "kolmir_client.h"
#include "transcript_buffer.h"

namespace kolmir {

// The submitter of a transcript when no e-mail is known (nobody signed in): it enters the
// idempotency key and the stored row, never the upload.
inline constexpr const char* PLACEHOLDER_SUBMITTER = "unknown@kolmir.local";

struct SyncResult {
    int attempted = 0;  // rows this pass tried (fewer than were pending when it stopped early)
    int synced = 0;
    std::int64_t still_queued = 0;  // "queued" rows in the whole buffer after the pass
    std::int64_t failed = 0;        // "failed" rows in the whole buffer after the pass
    std::vector<std::string> errors;

    Json to_json() const;
};

// One pass: every pending row once, oldest first. A KolmirAPIError is recorded on its row and the
// pass goes on; so is a row whose stored segments cannot be read (it is not sent, and stays in
// the buffer). An upload that got no HTTP answer at all (refused, timed out) is recorded on its
// row and ends the pass: the backend is out of reach, and the rows after it keep their state and
// attempt counts for the next trigger. Any other error ends the pass at that row and reaches the
// caller.
// When `stop` is given and turns true, the pass ends before its next row.
SyncResult sync_pending(TranscriptBuffer& buffer, KolmirClient& client,
                        const std::atomic<bool>* stop = nullptr);

// Stores the transcript (on disk when this returns, whatever follows), then runs one pass.
std::pair<Submission, SyncResult> enqueue_and_sync(TranscriptBuffer& buffer, KolmirClient& client,
                                                   const NewTranscript& transcript);

}  // namespace kolmir
