#pragma once
// Writes the call journal (see JournalEntry in transcript_buffer.h) off the event loop: the
// session hands each final fragment over without waiting, and a writer thread of its own commits
// what has arrived, in arrival order — one row per fragment, several rows in one transaction when
// fragments arrive faster than the disk commits. A failed write is logged and the call goes on
// (the transcript is still in memory).
//
// Threads: append() and wait_idle() from any thread; the writer thread alone uses the buffer.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "transcript_buffer.h"

namespace kolmir::call {

class CallJournal {
  public:
    explicit CallJournal(TranscriptBuffer& buffer);
    // Writes what is still pending, then ends the writer thread.
    ~CallJournal();
    CallJournal(const CallJournal&) = delete;
    CallJournal& operator=(const CallJournal&) = delete;

    // Queues the entry for writing; never waits for the disk.
    void append(JournalEntry entry);
    // Blocks until everything appended before the call has been written (or has failed).
    void wait_idle();

    // Rows written and rows that failed so far.
    std::uint64_t written() const;
    std::uint64_t failed() const;

  private:
    void run();

    TranscriptBuffer& buffer_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;      // the writer: work or quit
    std::condition_variable idle_;      // waiters: the queue is empty and nothing is being written
    std::deque<JournalEntry> pending_;  // guarded by mutex_
    bool writing_ = false;              // guarded by mutex_
    bool quit_ = false;                 // guarded by mutex_
    std::uint64_t written_ = 0;         // guarded by mutex_
    std::uint64_t failed_ = 0;          // guarded by mutex_
    std::thread writer_;
};

// At start-up: every call left in the journal (one that never stopped: a crash, SIGKILL, a power
// loss) becomes a stored transcript — its entity, start, submitter and source device, the time of
// its last fragment as the end, its segments in order — and its journal goes in the same
// transaction. One log line per call. Runs before the start-up sync pass, which uploads them.
// Returns the stored rows.
std::vector<Submission> recover_journaled_calls(TranscriptBuffer& buffer);

}  // namespace kolmir::call
