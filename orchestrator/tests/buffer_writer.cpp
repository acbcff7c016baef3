// Test helper: enqueues transcripts into the buffer at argv[1] forever, printing each row id on
// its own line right after enqueue returned.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "transcript_buffer.h"

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    kolmir::TranscriptBuffer buffer(argv[1]);
    for (long i = 0;; ++i) {
        kolmir::NewTranscript t;
        t.entity_id = "crash-test";
        t.submitter_email = "writer@kolmir.local";
        t.captured_start = std::to_string(i);
        t.captured_end = std::to_string(i + 1);
        t.source_device = "writer";
        t.segments = kolmir::Json::array({{{"text", "segment " + std::to_string(i)}}});
        const auto row = buffer.enqueue(t);
        const std::string line = std::to_string(row.id) + "\n";
        if (::write(STDOUT_FILENO, line.data(), line.size()) < 0) return 1;
    }
}
