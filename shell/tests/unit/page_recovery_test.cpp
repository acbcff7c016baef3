#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "page_recovery.h"

namespace kolmir::shell {
namespace {

using namespace std::chrono_literals;
using TimePoint = ReloadBudget::TimePoint;

// A clock the test moves by hand.
struct FakeClock {
    TimePoint now{std::chrono::hours(1000)};
    ReloadBudget::Clock function() {
        return [this] { return now; };
    }
};

struct Ask {
    std::chrono::milliseconds at;  // since the first ask
    bool allowed;
};

struct BudgetCase {
    const char* label;
    std::vector<Ask> asks;
};

class ReloadBudgetRule : public ::testing::TestWithParam<BudgetCase> {};

TEST_P(ReloadBudgetRule, AllowsThreeReloadsInAnySixtySeconds) {
    FakeClock clock;
    const TimePoint start = clock.now;
    ReloadBudget budget(clock.function());
    for (const Ask& ask : GetParam().asks) {
        clock.now = start + ask.at;
        EXPECT_EQ(budget.try_take(), ask.allowed) << "at " << ask.at.count() << " ms";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReloadBudgetRule,
    ::testing::Values(
        BudgetCase{"three_allowed_the_fourth_refused",
                   {{0ms, true}, {1s, true}, {2s, true}, {3s, false}}},
        BudgetCase{"allowed_again_once_the_oldest_is_sixty_seconds_old",
                   {{0ms, true},
                    {10s, true},
                    {20s, true},
                    {59999ms, false},
                    {60s, true},
                    {69999ms, false},
                    {70s, true},
                    {70s + 1ms, false}}},
        // Were refusals counted, the ask at 60 s would still see three within the minute.
        BudgetCase{"a_refusal_takes_nothing",
                   {{0ms, true},
                    {1s, true},
                    {2s, true},
                    {30s, false},
                    {59s, false},
                    {60s, true},
                    {61s, true},
                    {62s, true},
                    {63s, false}}},
        BudgetCase{"one_every_twenty_seconds_is_never_refused",
                   {{0ms, true},
                    {20s, true},
                    {40s, true},
                    {60s, true},
                    {80s, true},
                    {100s, true},
                    {120s, true}}},
        BudgetCase{"a_burst_after_a_quiet_minute_gets_three_again",
                   {{0ms, true},
                    {1s, true},
                    {2s, true},
                    {3s, false},
                    {5min, true},
                    {5min + 1s, true},
                    {5min + 2s, true},
                    {5min + 3s, false}}}),
    [](const auto& p) { return std::string(p.param.label); });

class PageRecoveryTest : public ::testing::Test {
  protected:
    PageRecovery recovery() {
        return PageRecovery([this](std::string_view line) { lines.emplace_back(line); },
                            "app://localhost/index.html", ReloadBudget(clock.function()));
    }

    FakeClock clock;
    std::vector<std::string> lines;
};

TEST_F(PageRecoveryTest, ReloadsTheAppPageThreeTimesThenGivesUpForGood) {
    PageRecovery r = recovery();
    EXPECT_EQ(r.on_process_ended(PageEnd::CRASHED), PageAction::RELOAD);
    clock.now += 5s;
    EXPECT_EQ(r.on_process_ended(PageEnd::EXCEEDED_MEMORY_LIMIT), PageAction::RELOAD);
    clock.now += 5s;
    EXPECT_EQ(r.on_process_ended(PageEnd::CRASHED), PageAction::RELOAD);
    clock.now += 5s;
    EXPECT_EQ(r.on_process_ended(PageEnd::CRASHED), PageAction::SHOW_MESSAGE);
    EXPECT_EQ(lines,
              (std::vector<std::string>{
                  "web content process crashed; reloading app://localhost/index.html "
                  "(reload 1 of 3 within 60 s)",
                  "web content process exceeded its memory limit; reloading "
                  "app://localhost/index.html (reload 2 of 3 within 60 s)",
                  "web content process crashed; reloading app://localhost/index.html "
                  "(reload 3 of 3 within 60 s)",
                  "web content process crashed after 3 reloads within 60 s; showing the restart "
                  "message"}));

    // The message says to restart: the page does not come back by itself once the minute is over.
    clock.now += 10min;
    lines.clear();
    EXPECT_EQ(r.on_process_ended(PageEnd::CRASHED), PageAction::SHOW_MESSAGE);
    EXPECT_EQ(lines, std::vector<std::string>{
                         "web content process crashed again; showing the restart message again"});
}

TEST_F(PageRecoveryTest, AnEndTheViewAskedForIsLeftAloneAndCostsNoReload) {
    PageRecovery r = recovery();
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(r.on_process_ended(PageEnd::ENDED_ON_REQUEST), PageAction::NOTHING);
    }
    EXPECT_TRUE(lines.empty());
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(r.on_process_ended(PageEnd::CRASHED), PageAction::RELOAD) << i;
    }
}

TEST(RestartMessage, IsThePlainMessageAloneWithNothingToLoadOrRun) {
    const std::string html = restart_message_html(AppIdentity{}, WindowSettings{});
    EXPECT_NE(html.find(">KOLMIR\xE2\x80\x99s page stopped unexpectedly again. Quit KOLMIR and "
                        "start it again.</p>"),
              std::string::npos)
        << html;
    // Nothing that would reach back into the app's scheme or the network, nothing to run.
    for (const char* absent : {"<script", "src=", "href=", "url(", "://"}) {
        EXPECT_EQ(html.find(absent), std::string::npos) << absent;
    }
    AppIdentity odd;
    odd.name = "A<b>&C";
    EXPECT_NE(restart_message_html(odd, WindowSettings{}).find("A&lt;b&gt;&amp;C\xE2\x80\x99s"),
              std::string::npos);
}

}  // namespace
}  // namespace kolmir::shell
