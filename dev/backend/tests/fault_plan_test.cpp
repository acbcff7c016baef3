// FaultPlan on its own: which descriptions it refuses, and the order in which it hands out faults.
#include <gtest/gtest.h>

#include <set>

#include "faults.h"

namespace kolmir::backend_dev {
namespace {

TEST(FaultPlan, RefusesDescriptionsItCannotCarryOut) {
    const char* rules[] = {
        R"([])",
        R"({"kind": "drop"})",
        R"({"path": "/ingest"})",
        R"({"path": "ingest", "kind": "drop"})",
        R"({"path": "/admin/faults", "kind": "drop"})",
        R"({"path": "/ingest", "kind": "explode"})",
        R"({"path": "/ingest", "kind": "drop", "count": 0})",
        R"({"path": "/ingest", "kind": "drop", "count": 1.5})",
        R"({"path": "/ingest", "kind": "status", "status": 99})",
        R"({"path": "/ingest", "kind": "status", "status": 600})",
        R"({"path": "/ingest", "kind": "status", "body": null})",
        R"({"path": "/ingest", "kind": "delay"})",
        R"({"path": "/ingest", "kind": "process_then_delay", "delay_ms": 0})",
        R"({"path": "/ingest", "kind": "drop", "delay_ms": -1})",
        R"({"path": "/ingest", "kind": "drop", "delay_ms": 600001})",
        R"({"path": "/ingest", "kind": "not_json", "status": 500})",
        R"({"path": "/ingest", "kind": "not_json", "body": {"a": 1}})",
        R"({"path": "/ingest", "kind": "drop", "delay": 100})",
        R"({"path": "/ingest", "kind": "drop", "method": 1})",
        // A content type becomes a header of the answer: line breaks would add header fields.
        R"({"path": "/ingest", "kind": "status", "content_type": "text/html\r\nX-Injected: 1"})",
    };
    for (const char* text : rules) {
        FaultPlan plan;
        EXPECT_THROW(plan.add_rule(Json::parse(text)), FaultRuleError) << text;
        EXPECT_EQ(plan.to_json()["rules"], Json::array()) << text;
    }
    const char* randoms[] = {
        R"({})",
        R"({"probability": -0.1})",
        R"({"probability": 1.5})",
        R"({"probability": 0.5, "kinds": []})",
        R"({"probability": 0.5, "kinds": ["drop", "nope"]})",
        R"({"probability": 0.5, "kinds": ["delay"]})",
        R"({"probability": 0.5, "paths": "/ingest"})",
        R"({"probability": 0.5, "seed": -1})",
    };
    for (const char* text : randoms) {
        FaultPlan plan;
        EXPECT_THROW(plan.set_random(Json::parse(text)), FaultRuleError) << text;
        EXPECT_TRUE(plan.to_json()["random"].is_null()) << text;
    }
}

TEST(FaultPlan, RulesComeBeforeTheRandomModeAndAreUsedUpInOrder) {
    FaultPlan plan;
    plan.add_rule(Json::parse(R"({"path": "/ingest", "kind": "drop", "count": 2})"));
    plan.add_rule(Json::parse(R"({"path": "/ingest", "kind": "status", "status": 418})"));
    plan.set_random(Json::parse(R"({"probability": 1, "kinds": ["not_json"]})"));

    std::vector<std::string> kinds;
    for (int i = 0; i < 4; ++i) {
        const auto action = plan.next("POST", "/ingest");
        ASSERT_TRUE(action);
        kinds.push_back(kind_name(action->kind));
    }
    EXPECT_EQ(kinds, (std::vector<std::string>{"drop", "drop", "status", "not_json"}));
}

// In a soak, errors and drops come at once and only the delay kinds are slow.
TEST(FaultPlan, RandomDelayAppliesOnlyToTheDelayKinds) {
    FaultPlan plan;
    plan.set_random(Json::parse(R"({"probability": 1, "seed": 5, "delay_ms": 1500,
        "kinds": ["drop", "status", "delay", "process_then_delay", "process_then_drop"]})"));
    std::set<FaultKind> seen;
    for (int i = 0; i < 200; ++i) {
        const auto action = plan.next("POST", "/ingest");
        ASSERT_TRUE(action);
        seen.insert(action->kind);
        EXPECT_EQ(action->delay.count(), action->answers_route_result() ? 1500 : 0)
            << kind_name(action->kind);
        if (action->kind == FaultKind::status) {
            EXPECT_EQ(action->status, 503u);
        }
    }
    EXPECT_EQ(seen.size(), 5u);
}

TEST(FaultPlan, KindsSayWhetherAndWhenTheRouteRuns) {
    struct Case {
        FaultKind kind;
        bool runs, first, answers_route;
    };
    const Case cases[] = {
        {FaultKind::status, false, false, false},
        {FaultKind::not_json, false, false, false},
        {FaultKind::drop, false, false, false},
        {FaultKind::delay, true, false, true},
        {FaultKind::process_then_status, true, true, false},
        {FaultKind::process_then_delay, true, true, true},
        {FaultKind::process_then_drop, true, true, false},
    };
    for (const auto& c : cases) {
        FaultAction action;
        action.kind = c.kind;
        EXPECT_EQ(action.route_runs(), c.runs) << kind_name(c.kind);
        EXPECT_EQ(action.route_runs_first(), c.first) << kind_name(c.kind);
        EXPECT_EQ(action.answers_route_result(), c.answers_route) << kind_name(c.kind);
    }
}

}  // namespace
}  // namespace kolmir::backend_dev
