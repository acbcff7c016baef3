#pragma once
// Faults that kolmir-stt-dev injects into new connections, set at run time through its admin
// routes. Plain data; the server keeps one set on its event loop.

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engines.h"
#include "kolmir/json.h"

namespace kolmir::stt_dev {

class FaultError : public std::invalid_argument {
  public:
    using std::invalid_argument::invalid_argument;
};

struct RefuseHandshake {
    unsigned status = 503;
    int remaining = 1;  // handshakes still to refuse; -1: all of them
    std::string body;   // empty: a short default
};

// The kinds of unexpected message that can be sent right after the upgrade.
inline constexpr const char* INJECT_KINDS[] = {
    "metadata", "other_type", "binary", "not_json", "json_array", "empty_transcript", "oversize"};
// Bytes of the "oversize" message: past the client's 1 MiB cap on one message.
inline constexpr std::size_t OVERSIZE_BYTES = 1536 * 1024;

struct Faults {
    std::optional<RefuseHandshake> refuse_handshake;
    std::optional<double> drop_after_s;    // close the TCP connection, no close frame
    std::optional<double> silent_after_s;  // stop reading and writing: no pongs, no results
    std::vector<std::string> inject;       // INJECT_KINDS, sent in this order after the upgrade
    bool ignore_close_stream = false;      // "CloseStream" changes nothing
    int close_stream_delay_ms = 0;         // wait before answering "CloseStream"
};

// {"refuse_handshake": {"status", "count", "body"} | null, "drop_after_s", "silent_after_s",
//  "inject": [...], "ignore_close_stream", "close_stream_delay_ms"}; every member optional.
// Throws FaultError naming the member at fault.
Faults parse_faults(const Json& body);
Json faults_json(const Faults& faults);

std::vector<Outgoing> injected_messages(const std::vector<std::string>& kinds);

}  // namespace kolmir::stt_dev
