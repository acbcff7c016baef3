#pragma once
// The page in the real window, driven as a user drives it: WebDriver clicks and key presses on
// the elements a user sees (a click on something covered by an overlay fails, as it would for a
// user), text read from the screen, screenshots. Waits are event-driven: a condition is checked
// in the page on every change of the document (MutationObserver), not polled from here.
//
// Used on the test's main thread only.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "../xvfb/harness.h"

namespace kolmir::shell::e2e {

using namespace std::chrono_literals;
using xvfb::Json;

// One row of the sync queue table.
struct SyncRow {
    std::string id;
    std::string window;
    std::string segments;
    std::string status;
    std::string server_id;
};

class AppPage {
  public:
    // `shots`: the folder screenshots go to.
    AppPage(xvfb::ShellUnderTest& shell, std::filesystem::path shots);

    // --- waiting and reading ---------------------------------------------------------------
    // Waits until the body of a JavaScript function (called with `args`) returns something
    // truthy, and returns that; throws naming `what` after `timeout`.
    Json wait_for(const std::string& condition, const std::string& what,
                  std::chrono::milliseconds timeout = 20s, const Json& args = Json::array());
    // The element matching `css` whose trimmed text is `text` (any text when empty), once there.
    std::string wait_for_element(const std::string& css, const std::string& text = {},
                                 std::chrono::milliseconds timeout = 20s);
    void wait_until_gone(const std::string& css, const std::string& text = {},
                         std::chrono::milliseconds timeout = 20s);
    bool present(const std::string& css, const std::string& text = {});
    // Trimmed text of the first match, "" when there is none.
    std::string text(const std::string& css);
    std::vector<std::string> texts(const std::string& css);
    bool enabled(const std::string& css, const std::string& text = {});

    // --- acting as a user --------------------------------------------------------------------
    // Clicks the element once it is there and enabled.
    void click(const std::string& css, const std::string& text = {});
    // Clears the field and types `value` into it.
    void type(const std::string& css, const std::string& value);
    // Picks the option showing `option_text` in the drop-down.
    void choose(const std::string& select_css, const std::string& option_text);
    // Text of the drop-down's chosen option.
    std::string chosen(const std::string& select_css);
    // Saves the page as `<name>.png` in the shots folder, once the last change is painted.
    void screenshot(const std::string& name);
    // Opens the drop-down with a real mouse click, saves the screen with its popup list as
    // `<name>.png` (toolkit popups are not part of the page's screenshot), closes it again, and
    // returns the grab's measure of the popup (mean brightness 0–255 of the list's area).
    double screenshot_open_dropdown(const std::string& select_css, const std::string& name);
    // Mean brightness (0–255) of the element's box in a grab of the screen.
    double brightness_of(const std::string& css);

    // --- the screens ---------------------------------------------------------------------------
    void sign_in(const std::string& email, const std::string& password);
    // Creates an entity with the new-entity form; returns once it shows selected.
    void create_entity(const std::string& name, const std::string& type);
    // The takeover's listed check labels (empty when it is not shown).
    std::vector<std::string> takeover_checks();
    // Opens Settings from the takeover's key check, saves `key`, closes the dialog.
    void save_key_from_takeover(const std::string& key);

    // --- a call (needs the call routes) -------------------------------------------------------
    // Presses Start call and waits until the call runs; throws with the notice if it is refused.
    void start_call();
    // Waits for a line of the live transcript tagged `tag` ("team", "me") whose text contains
    // `words` (case and punctuation aside); returns the line's text.
    std::string wait_for_live_line(const std::string& words, const std::string& tag,
                                   std::chrono::milliseconds timeout = 60s);
    // The live transcript's lines as "tag: text".
    std::vector<std::string> live_lines();
    // Presses End call and returns the notice it leaves ("Saved & synced N segments." …).
    std::string end_call(std::chrono::milliseconds timeout = 60s);
    std::vector<SyncRow> sync_table();
    std::string sync_badge();
    // Presses the sync badge (its tooltip: Retry now).
    void retry_sync();
    // Cuts every connection between the page and the orchestrator (the event stream among them)
    // from outside, as a network fault would; the page's stream reconnects by itself.
    void cut_page_connections();

    // --- the page's web content process ---------------------------------------------------------
    // After that process was killed: a new WebDriver session (the old one died with the page),
    // then waits until the window has the app page loaded again with its bridge.
    void resume_after_page_crash(std::chrono::milliseconds timeout = 10s);

  private:
    xvfb::ShellUnderTest& shell_;
    xvfb::WebDriver& driver_;
    std::filesystem::path shots_;
};

// The N of a "Saved & synced N segments." / "Saved N segments locally — queued for sync." notice.
int segments_in_notice(const std::string& notice);

}  // namespace kolmir::shell::e2e
