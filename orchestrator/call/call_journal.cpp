/*
 * Session threads and one writer thread meet at a queue guarded by a single mutex: append() adds
 * an entry and wakes the writer, which takes the whole queue as one batch and writes it with the
 * mutex released. The counters and the idle signal are updated once the batch has succeeded or
 * thrown. Recovery is separate from that thread: it turns the calls found in the journal into
 * stored submissions, one by one.
 */
#include "call_journal.h"

#include "call_types.h"
#include "kolmir/log.h"

namespace kolmir::call {

CallJournal::CallJournal(TranscriptBuffer& buffer) : buffer_(buffer) {
    writer_ = std::thread([this] { run(); });
}

CallJournal::~CallJournal() {
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex, so the writer cannot miss it between testing its condition and
        // going to sleep.
        quit_ = true;
    }
    wake_.notify_all();
    writer_.join();
}

void CallJournal::append(JournalEntry entry) {
    {
        std::lock_guard lock(mutex_);
        pending_.push_back(std::move(entry));
    }
    wake_.notify_one();
}

void CallJournal::wait_idle() {
    std::unique_lock lock(mutex_);
    // An empty queue is not enough: run() empties it before the batch is written, and writing_
    // covers that gap.
    idle_.wait(lock, [this] { return pending_.empty() && !writing_; });
}

std::uint64_t CallJournal::written() const {
    std::lock_guard lock(mutex_);
    return written_;
}

std::uint64_t CallJournal::failed() const {
    std::lock_guard lock(mutex_);
    return failed_;
}

void CallJournal::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return quit_ || !pending_.empty(); });
        // Quitting with entries still queued falls through and writes them first.
        if (pending_.empty())
            return;  // quit, and nothing left to write
        std::vector<JournalEntry> batch(std::make_move_iterator(pending_.begin()),
                                        std::make_move_iterator(pending_.end()));
        pending_.clear();
        writing_ = true;
        // Appends go on during the write; three that arrive meanwhile form the next batch.
        lock.unlock();
        std::string error;
        try {
            buffer_.journal_append(batch);
        } catch (const std::exception& e) {
            error = e.what();
        }
        if (!error.empty()) {
            log_error_line("[session] ERROR: journal write failed (" +
                           std::to_string(batch.size()) +
                           " fragment(s) kept in memory only): " + error);
        }
        // A batch counts as a whole: if a write of 3 entries throws, failed_ grows by 3.
        lock.lock();
        writing_ = false;
        (error.empty() ? written_ : failed_) += batch.size();
        if (pending_.empty())
            idle_.notify_all();
    }
}

std::vector<Submission> recover_journaled_calls(TranscriptBuffer& buffer) {
    std::vector<Submission> stored;
    for (const auto& call : buffer.journaled_calls()) {
        NewTranscript transcript;
        transcript.entity_id = call.entity_id;
        transcript.submitter_email = call.submitter_email;
        transcript.captured_start = call.captured_start;
        transcript.captured_end = utc_time_text(call.last_received_at);
        transcript.source_device = call.source_device;
        transcript.segments = call.segments;
        transcript.journal_call_id = call.call_id;
        // An exception here ends the recovery, but calls already enqueued stay stored.
        Submission row = buffer.enqueue(transcript);
        std::string line = "[session] recovered call " + std::to_string(call.call_id) +
                           " that never stopped: " + std::to_string(call.segments.size()) +
                           " segment(s) from the journal stored as submission " +
                           std::to_string(row.id) + " (entity '" + call.entity_id + "', " +
                           transcript.captured_start + " to " + transcript.captured_end + ")";
        if (call.unreadable > 0)
            line += "; " + std::to_string(call.unreadable) + " unreadable row(s) left out";
        log_line(line);
        stored.push_back(std::move(row));
    }
    return stored;
}

}  // namespace kolmir::call
