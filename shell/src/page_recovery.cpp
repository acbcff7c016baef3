/*
 * Chooses between reloading the page and showing a final message when its web process ends.
 * PageRecovery asks ReloadBudget for each reload, and the first refusal sets a flag that is not
 * cleared again. The caller carries out the returned action; restart_message_html only builds the
 * text to show.
 */
#include "page_recovery.h"

#include <cstdio>
#include <utility>

namespace kolmir::shell {
namespace {

std::string_view describe(PageEnd why) {
    switch (why) {
        case PageEnd::CRASHED:
            return "crashed";
        case PageEnd::EXCEEDED_MEMORY_LIMIT:
            return "exceeded its memory limit";
        case PageEnd::ENDED_ON_REQUEST:
            return "was ended on request";
    }
    return "ended";
}

std::string escape_html(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            // Each input character is looked at once, so the '&' of an entity just written is not
            // escaped again.
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out.push_back(c);
        }
    }
    return out;
}

}  // namespace

ReloadBudget::ReloadBudget(Clock clock) : clock_(std::move(clock)) {}

bool ReloadBudget::try_take() {
    const TimePoint now = clock_();
    // Times are stored in order, so expired ones are all at the front. With reloads at 0, 10 and
    // 20 s, a try at 59 s is refused; at 60 s the first one drops out and the try succeeds.
    while (!taken_.empty() && now - taken_.front() >= WINDOW) {
        taken_.pop_front();
    }
    // A refused try is not recorded, so repeated failures do not push back the moment when a
    // reload is possible again.
    if (taken_.size() >= MAX_RELOADS) {
        return false;
    }
    taken_.push_back(now);
    return true;
}

PageRecovery::PageRecovery(LogSink log, std::string page_url, ReloadBudget budget)
    : log_(std::move(log)), page_url_(std::move(page_url)), budget_(std::move(budget)) {}

PageAction PageRecovery::on_process_ended(PageEnd why) {
    // Returns before the budget is touched, so a requested end uses up no reload.
    if (why == PageEnd::ENDED_ON_REQUEST) {
        return PageAction::NOTHING;
    }
    const std::string what = "web content process " + std::string(describe(why));
    // Tested before the budget, which would otherwise allow reloads again once old entries expire.
    // Crashes at 0, 10, 20 and 30 s give three reloads and then the message; one at 200 s still
    // gives the message.
    if (gave_up_) {
        log_(what + " again; showing the restart message again");
        return PageAction::SHOW_MESSAGE;
    }
    if (budget_.try_take()) {
        log_(what + "; reloading " + page_url_ + " (reload " + std::to_string(budget_.taken()) +
             " of " + std::to_string(ReloadBudget::MAX_RELOADS) + " within " +
             std::to_string(ReloadBudget::WINDOW.count()) + " s)");
        return PageAction::RELOAD;
    }
    gave_up_ = true;
    log_(what + " after " + std::to_string(ReloadBudget::MAX_RELOADS) + " reloads within " +
         std::to_string(ReloadBudget::WINDOW.count()) + " s; showing the restart message");
    return PageAction::SHOW_MESSAGE;
}

std::string restart_message_html(const AppIdentity& identity, const WindowSettings& window) {
    // Room for '#', six hex digits and the terminating zero.
    char background[8];
    std::snprintf(background, sizeof background, "#%02x%02x%02x",
                  static_cast<unsigned>(window.background.r),
                  static_cast<unsigned>(window.background.g),
                  static_cast<unsigned>(window.background.b));
    // The name goes into both the title and the body, so markup characters in it must appear as
    // text.
    const std::string name = escape_html(identity.name);
    return "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>" + name +
           "</title><style>"
           ":root{color-scheme:dark}"
           "body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;"
           "background:" +
           background +
           ";color:#e6e6ec;font:16px/1.5 system-ui,sans-serif}"
           "p{max-width:30em;margin:0;padding:24px;text-align:center}"
           "</style></head><body><p id=\"restart-message\" role=\"alert\">" +
           name + "\xE2\x80\x99s page stopped unexpectedly again. Quit " + name +
           " and start it again.</p></body></html>";
}

}  // namespace kolmir::shell
