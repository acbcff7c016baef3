#pragma once
// What the window does when the web content process behind its page ends unasked (a crash, the
// out-of-memory killer): the page is loaded again, at most a few times a minute, and then a
// plain message takes its place, since a page that keeps dying would otherwise reload forever.
// Plain C++; the window's web view host owns the one instance, on the main thread.

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <string>

#include "app_description.h"
#include "log.h"

namespace kolmir::shell {

// At most MAX_RELOADS reloads within any WINDOW.
class ReloadBudget {
  public:
    using TimePoint = std::chrono::steady_clock::time_point;
    using Clock = std::function<TimePoint()>;

    static constexpr std::size_t MAX_RELOADS = 3;
    static constexpr std::chrono::seconds WINDOW{60};

    explicit ReloadBudget(Clock clock = [] { return std::chrono::steady_clock::now(); });

    // Takes one reload when fewer than MAX_RELOADS were taken within the last WINDOW; takes
    // nothing and answers false otherwise. A reload taken exactly WINDOW ago no longer counts.
    bool try_take();
    // Reloads counted at the last try_take (the one just taken included).
    std::size_t taken() const { return taken_.size(); }

  private:
    Clock clock_;
    std::deque<TimePoint> taken_;  // oldest first, none older than WINDOW at the last try_take
};

enum class PageEnd {
    CRASHED,
    EXCEEDED_MEMORY_LIMIT,
    ENDED_ON_REQUEST,  // the view was asked to end it: ours, nothing to recover
};

enum class PageAction {
    NOTHING,
    RELOAD,        // load the app page again (its own URL, not whatever was showing)
    SHOW_MESSAGE,  // show restart_message_html() instead of the page
};

class PageRecovery {
  public:
    PageRecovery(LogSink log, std::string page_url, ReloadBudget budget = ReloadBudget());

    // Decides, and logs one line for a reload or for giving up. Once it has given up it stays
    // so: the message asks the user to restart, and a page that came back on its own later
    // would contradict it.
    PageAction on_process_ended(PageEnd why);

  private:
    LogSink log_;
    std::string page_url_;
    ReloadBudget budget_;
    bool gave_up_ = false;
};

// The standalone page shown after giving up: the message alone, no script, no resources, in the
// app page's colours.
std::string restart_message_html(const AppIdentity& identity, const WindowSettings& window);

}  // namespace kolmir::shell
