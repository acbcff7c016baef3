#include "faults.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <set>

#include "kolmir/text.h"

namespace kolmir::backend_dev {
namespace {

struct KindName {
    FaultKind kind;
    const char* name;
};
constexpr KindName KIND_NAMES[] = {
    {FaultKind::status, "status"},
    {FaultKind::not_json, "not_json"},
    {FaultKind::drop, "drop"},
    {FaultKind::delay, "delay"},
    {FaultKind::process_then_status, "process_then_status"},
    {FaultKind::process_then_delay, "process_then_delay"},
    {FaultKind::process_then_drop, "process_then_drop"},
};

constexpr std::int64_t MAX_DELAY_MS = 600000;
constexpr const char* NOT_JSON_BODY =
    "<!DOCTYPE html><html><head><title>OK</title></head><body><p>OK</p></body></html>";

FaultKind parse_kind(const Json& value) {
    if (value.is_string()) {
        for (const auto& entry : KIND_NAMES) {
            if (value.get<std::string>() == entry.name)
                return entry.kind;
        }
    }
    std::string known;
    for (const auto& entry : KIND_NAMES) {
        known += std::string(known.empty() ? "" : ", ") + entry.name;
    }
    throw FaultRuleError("\"kind\" must be one of " + known + ", not " + json_text(value));
}

void reject_unknown_members(const Json& given, std::initializer_list<const char*> known) {
    for (const auto& member : given.items()) {
        // A named reference, not a structured binding: clang before 16 cannot capture those.
        const std::string& name = member.key();
        if (std::none_of(known.begin(), known.end(), [&](const char* k) { return name == k; })) {
            throw FaultRuleError("unknown member \"" + name + "\"");
        }
    }
}

std::int64_t integer_member(const Json& given, const char* name, std::int64_t fallback,
                            std::int64_t low, std::int64_t high) {
    const auto it = given.find(name);
    if (it == given.end())
        return fallback;
    if (!it->is_number_integer() || it->get<std::int64_t>() < low ||
        it->get<std::int64_t>() > high) {
        throw FaultRuleError(std::string("\"") + name + "\" must be an integer from " +
                             std::to_string(low) + " to " + std::to_string(high));
    }
    return it->get<std::int64_t>();
}

std::optional<std::string> string_member(const Json& given, const char* name) {
    const auto it = given.find(name);
    if (it == given.end())
        return std::nullopt;
    if (!it->is_string())
        throw FaultRuleError(std::string("\"") + name + "\" must be a string");
    return it->get<std::string>();
}

std::string checked_path(const Json& value) {
    if (!value.is_string() || value.get<std::string>().empty() ||
        value.get<std::string>()[0] != '/') {
        throw FaultRuleError("a path must be a string starting with \"/\"");
    }
    const auto path = value.get<std::string>();
    if (path == "/admin" || path.rfind("/admin/", 0) == 0) {
        throw FaultRuleError("the /admin routes cannot be given faults");
    }
    return path;
}

// The answer-shaping members shared by rules and the random mode.
struct AnswerFields {
    std::optional<unsigned> status;
    std::optional<std::string> body;
    std::optional<std::string> content_type;
    bool body_is_json = false;
    std::chrono::milliseconds delay{0};
};

AnswerFields read_answer_fields(const Json& given) {
    AnswerFields fields;
    if (given.contains("status")) {
        fields.status = static_cast<unsigned>(integer_member(given, "status", 500, 200, 599));
    }
    if (const auto it = given.find("body"); it != given.end()) {
        if (it->is_null())
            throw FaultRuleError("\"body\" must be a string or a JSON value");
        fields.body_is_json = !it->is_string();
        fields.body = it->is_string() ? it->get<std::string>() : json_text(*it);
    }
    fields.content_type = string_member(given, "content_type");
    if (fields.content_type && !is_safe_header_value(*fields.content_type)) {
        throw FaultRuleError("\"content_type\" must not hold control characters");
    }
    fields.delay = std::chrono::milliseconds(integer_member(given, "delay_ms", 0, 0, MAX_DELAY_MS));
    return fields;
}

FaultAction make_action(FaultKind kind, const AnswerFields& fields) {
    FaultAction action;
    action.kind = kind;
    action.delay = fields.delay;
    const bool waits = kind == FaultKind::delay || kind == FaultKind::process_then_delay;
    if (waits && fields.delay.count() == 0) {
        throw FaultRuleError(std::string("kind \"") + kind_name(kind) +
                             "\" needs \"delay_ms\" above 0");
    }
    if (kind == FaultKind::status || kind == FaultKind::process_then_status) {
        action.status = fields.status.value_or(500);
        if (fields.body) {
            action.body = *fields.body;
            action.content_type = fields.content_type.value_or(
                fields.body_is_json ? "application/json" : "text/plain; charset=utf-8");
        } else {
            action.body =
                Json{{"error",
                      {{"code", "injected_fault"},
                       {"message", "injected failure (" + std::to_string(action.status) + ")"}}}}
                    .dump();
            action.content_type = fields.content_type.value_or("application/json");
        }
    } else if (kind == FaultKind::not_json) {
        if (fields.status && *fields.status != 200) {
            throw FaultRuleError("kind \"not_json\" always answers 200; use \"status\" for others");
        }
        if (fields.body_is_json)
            throw FaultRuleError("kind \"not_json\" needs a string body");
        action.status = 200;
        action.body = fields.body.value_or(NOT_JSON_BODY);
        action.content_type = fields.content_type.value_or("text/html; charset=utf-8");
    }
    return action;
}

}  // namespace

const char* kind_name(FaultKind kind) {
    for (const auto& entry : KIND_NAMES) {
        if (entry.kind == kind)
            return entry.name;
    }
    return "?";
}

bool FaultAction::route_runs_first() const {
    return kind == FaultKind::process_then_status || kind == FaultKind::process_then_delay ||
           kind == FaultKind::process_then_drop;
}

bool FaultAction::route_runs() const {
    return route_runs_first() || kind == FaultKind::delay;
}

bool FaultAction::answers_route_result() const {
    return kind == FaultKind::delay || kind == FaultKind::process_then_delay;
}

Json FaultPlan::Rule::to_json() const {
    Json out = Json::object();
    out["id"] = id;
    out["path"] = path;
    out["method"] = method ? Json(*method) : Json(nullptr);
    out["kind"] = kind_name(action.kind);
    out["remaining"] = remaining;
    if (!action.answers_route_result() && action.kind != FaultKind::drop &&
        action.kind != FaultKind::process_then_drop) {
        out["status"] = action.status;
        out["body"] = action.body;
        out["content_type"] = action.content_type;
    }
    out["delay_ms"] = action.delay.count();
    return out;
}

Json FaultPlan::Random::to_json() const {
    Json kinds_json = Json::array();
    for (auto kind : kinds)
        kinds_json.push_back(kind_name(kind));
    Json out = Json::object();
    out["probability"] = probability;
    out["seed"] = seed;
    out["kinds"] = kinds_json;
    out["paths"] = paths;
    out["delay_ms"] = delay.count();
    out["requests_seen"] = requests_seen;
    out["faults_injected"] = faults_injected;
    return out;
}

Json FaultPlan::add_rule(const Json& given) {
    if (!given.is_object())
        throw FaultRuleError("a fault rule must be a JSON object");
    reject_unknown_members(
        given, {"path", "method", "kind", "count", "status", "body", "content_type", "delay_ms"});
    if (!given.contains("path"))
        throw FaultRuleError("a fault rule needs \"path\"");
    if (!given.contains("kind"))
        throw FaultRuleError("a fault rule needs \"kind\"");
    Rule rule;
    rule.path = checked_path(given["path"]);
    if (auto method = string_member(given, "method")) {
        for (auto& c : *method)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        rule.method = *method;
    }
    rule.remaining = integer_member(given, "count", 1, 1, 1000000);
    rule.action = make_action(parse_kind(given["kind"]), read_answer_fields(given));
    rule.id = next_rule_id_++;
    rules_.push_back(rule);
    return rule.to_json();
}

Json FaultPlan::set_random(const Json& given) {
    if (!given.is_object())
        throw FaultRuleError("the random mode must be a JSON object");
    reject_unknown_members(given, {"probability", "seed", "kinds", "paths", "status", "body",
                                   "content_type", "delay_ms"});
    const auto p = given.find("probability");
    if (p == given.end() || !p->is_number() || p->get<double>() < 0 || p->get<double>() > 1) {
        throw FaultRuleError("\"probability\" must be a number from 0 to 1");
    }
    if (p->get<double>() == 0) {
        random_.reset();
        return nullptr;
    }
    Random random;
    random.probability = p->get<double>();
    random.seed = static_cast<std::uint64_t>(
        integer_member(given, "seed", 0, 0, std::numeric_limits<std::int64_t>::max()));
    if (const auto it = given.find("kinds"); it != given.end()) {
        if (!it->is_array() || it->empty()) {
            throw FaultRuleError("\"kinds\" must be a non-empty array of kind names");
        }
        std::set<FaultKind> seen;
        for (const auto& name : *it) {
            const FaultKind kind = parse_kind(name);
            if (seen.insert(kind).second)
                random.kinds.push_back(kind);
        }
    } else {
        for (const auto& entry : KIND_NAMES)
            random.kinds.push_back(entry.kind);
    }
    if (const auto it = given.find("paths"); it != given.end()) {
        if (!it->is_array())
            throw FaultRuleError("\"paths\" must be an array of paths");
        for (const auto& path : *it)
            random.paths.push_back(checked_path(path));
    }
    const AnswerFields fields = read_answer_fields(given);
    random.delay = fields.delay;
    for (auto kind : random.kinds) {
        // "status" and "body" describe the error answers (a not_json answer keeps its own), and
        // "delay_ms" the delay kinds: a soak wants prompt errors and drops beside slow answers.
        const bool waits = kind == FaultKind::delay || kind == FaultKind::process_then_delay;
        AnswerFields own = kind == FaultKind::not_json ? AnswerFields{} : fields;
        own.delay = waits ? fields.delay : std::chrono::milliseconds(0);
        if (kind == FaultKind::status || kind == FaultKind::process_then_status) {
            own.status = fields.status.value_or(503);
        }
        random.actions.push_back(make_action(kind, own));
    }
    random.generator.seed(random.seed);
    random_ = std::move(random);
    return random_->to_json();
}

std::optional<FaultAction> FaultPlan::next(const std::string& method, const std::string& path) {
    for (auto it = rules_.begin(); it != rules_.end(); ++it) {
        if (it->path != path || (it->method && *it->method != method))
            continue;
        FaultAction action = it->action;
        if (--it->remaining == 0)
            rules_.erase(it);
        return action;
    }
    if (!random_)
        return std::nullopt;
    if (!random_->paths.empty() &&
        std::find(random_->paths.begin(), random_->paths.end(), path) == random_->paths.end()) {
        return std::nullopt;
    }
    ++random_->requests_seen;
    // Two draws per request whatever the outcome, so a seed replays the same sequence.
    const double roll = std::uniform_real_distribution<double>(0.0, 1.0)(random_->generator);
    const std::size_t pick = std::uniform_int_distribution<std::size_t>(
        0, random_->actions.size() - 1)(random_->generator);
    if (roll >= random_->probability)
        return std::nullopt;
    ++random_->faults_injected;
    return random_->actions[pick];
}

void FaultPlan::clear() {
    rules_.clear();
    random_.reset();
}

Json FaultPlan::to_json() const {
    Json rules = Json::array();
    for (const auto& rule : rules_)
        rules.push_back(rule.to_json());
    return Json{{"rules", rules}, {"random", random_ ? random_->to_json() : Json(nullptr)}};
}

}  // namespace kolmir::backend_dev
