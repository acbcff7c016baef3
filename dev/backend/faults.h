#pragma once
// Fault injection: which requests the stand-in backend answers wrongly, and how.
//
// Two sources, asked in this order for every request outside /admin: rules that hit the next N
// requests of one path (first matching rule first), then an optional random mode that hits each
// request of its paths with a fixed probability, drawing from a seeded generator so that a run
// can be repeated exactly.
//
// Threads: FaultPlan lives on the server's event loop and is only used there (admin routes and
// the request dispatcher both run on it), so it has no lock.

#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "kolmir/json.h"

namespace kolmir::backend_dev {

enum class FaultKind {
    status,               // answer status/body/content type; the route does not run
    not_json,             // answer 200 with a body that is not JSON; the route does not run
    drop,                 // close the connection without answering; the route does not run
    delay,                // wait, then run the route and answer normally
    process_then_status,  // run the route (e.g. store the transcript), then answer status/body
    process_then_delay,   // run the route, then hold its answer back for the delay
    process_then_drop,    // run the route, then close the connection without answering
};

const char* kind_name(FaultKind kind);

// What happens to one request.
struct FaultAction {
    FaultKind kind = FaultKind::status;
    unsigned status = 500;
    std::string body;
    std::string content_type;
    std::chrono::milliseconds delay{0};  // before the answer (or the drop)

    bool route_runs_first() const;  // the route's effect happens before the fault shows
    bool route_runs() const;        // the route runs at all
    bool answers_route_result() const;
};

// A rule or random-mode description that cannot be used; the message says why.
class FaultRuleError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class FaultPlan {
public:
    // Adds a rule from its JSON description; returns the rule as GET /admin/faults shows it.
    Json add_rule(const Json& given);
    // Replaces the random mode; a probability of 0 turns it off. Returns its description.
    Json set_random(const Json& given);
    // The fault for this request, if any; counts the request against the rule that hits it.
    std::optional<FaultAction> next(const std::string& method, const std::string& path);
    void clear();
    // {"rules": [...], "random": {...} or null}
    Json to_json() const;

private:
    struct Rule {
        std::int64_t id = 0;
        std::string path;
        std::optional<std::string> method;  // upper case; none: any method
        FaultAction action;
        std::int64_t remaining = 1;
        Json to_json() const;
    };
    struct Random {
        double probability = 0;
        std::uint64_t seed = 0;
        std::vector<FaultKind> kinds;
        std::vector<std::string> paths;  // empty: every path outside /admin
        std::chrono::milliseconds delay{0};  // of the delay kinds
        std::vector<FaultAction> actions;    // one per kind, ready to hand out
        std::mt19937_64 generator;
        std::int64_t requests_seen = 0;
        std::int64_t faults_injected = 0;
        Json to_json() const;
    };

    std::vector<Rule> rules_;
    std::optional<Random> random_;
    std::int64_t next_rule_id_ = 1;
};

}  // namespace kolmir::backend_dev
