#include "app_page.h"

#include <algorithm>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <thread>

namespace kolmir::shell::e2e {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// `find(css, text)`: the first element matching `css` whose trimmed text is `text` (any when
// `text` is empty), or null.
constexpr const char* FIND =
    "const find = (css, text) => [...document.querySelectorAll(css)]"
    "  .find((e) => !text || e.textContent.trim() === text) || null;";

// Runs `body` (a function body; `find` and `args` in scope) on every change of the document
// until it returns something truthy, or until the limit. A slow timer re-checks conditions that
// no mutation announces.
constexpr const char* WAIT = R"(
const [body, args, limit] = arguments;
const done = arguments[arguments.length - 1];
const test = new Function('find', 'args', body);
let finished = false;
let observer = null;
let timer = null;
let slow = null;
const finish = (result) => {
  if (finished) return;
  finished = true;
  if (observer) observer.disconnect();
  clearTimeout(timer);
  clearInterval(slow);
  done(result);
};
const check = () => {
  let v = null;
  try { v = test(find, args); } catch (e) { v = null; }
  if (v) finish({ ok: true, value: v });
};
observer = new MutationObserver(check);
observer.observe(document, { subtree: true, childList: true, characterData: true, attributes: true });
timer = setTimeout(() => finish({ ok: false }), limit);
slow = setInterval(check, 500);
check();
)";

constexpr const char* ELEMENT_KEY = "element-6066-11e4-a52e-4f735466cecf";

std::string element_id(const Json& value) {
    if (!value.is_object() || !value.contains(ELEMENT_KEY)) {
        throw std::runtime_error("not an element: " + value.dump());
    }
    return value[ELEMENT_KEY];
}

// Lower case, letters, digits and single blanks only: recognised speech carries punctuation
// and capitals the key words do not.
std::string plain_words(const std::string& text) {
    std::string out;
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (std::isalnum(u)) {
            out.push_back(static_cast<char>(std::tolower(u)));
        } else if (!out.empty() && out.back() != ' ') {
            out.push_back(' ');
        }
    }
    while (!out.empty() && out.back() == ' ') {
        out.pop_back();
    }
    return out;
}

}  // namespace

AppPage::AppPage(xvfb::ShellUnderTest& shell, fs::path shots)
    : shell_(shell), driver_(shell.driver()), shots_(std::move(shots)) {
    // Waits run inside the page; the longest one a test asks for bounds them.
    driver_.set_script_timeout(200s);
    fs::create_directories(shots_);
}

Json AppPage::wait_for(const std::string& condition, const std::string& what,
                       std::chrono::milliseconds timeout, const Json& args) {
    const Json result = driver_.execute_async(
        std::string(FIND) + WAIT,
        Json::array({condition, args, static_cast<long>(timeout.count())}), timeout + 15s);
    if (!result.is_object() || !result.value("ok", false)) {
        throw std::runtime_error("timed out after " + std::to_string(timeout.count()) +
                                 " ms waiting for " + what);
    }
    return result["value"];
}

std::string AppPage::wait_for_element(const std::string& css, const std::string& text,
                                      std::chrono::milliseconds timeout) {
    return element_id(wait_for("return find(args[0], args[1]);",
                               css + (text.empty() ? "" : " \"" + text + "\""), timeout,
                               Json::array({css, text})));
}

void AppPage::wait_until_gone(const std::string& css, const std::string& text,
                              std::chrono::milliseconds timeout) {
    wait_for("return find(args[0], args[1]) === null;",
             css + (text.empty() ? "" : " \"" + text + "\"") + " to go away", timeout,
             Json::array({css, text}));
}

bool AppPage::present(const std::string& css, const std::string& text) {
    return driver_.execute(std::string(FIND) + "return find(arguments[0], arguments[1]) !== null;",
                           Json::array({css, text})) == true;
}

std::string AppPage::text(const std::string& css) {
    const Json v = driver_.execute(
        "const e = document.querySelector(arguments[0]); return e ? e.textContent.trim() : '';",
        Json::array({css}));
    return v.is_string() ? v.get<std::string>() : "";
}

std::vector<std::string> AppPage::texts(const std::string& css) {
    const Json v = driver_.execute(
        "return [...document.querySelectorAll(arguments[0])].map((e) => e.textContent.trim());",
        Json::array({css}));
    return v.is_array() ? v.get<std::vector<std::string>>() : std::vector<std::string>{};
}

bool AppPage::enabled(const std::string& css, const std::string& text) {
    return driver_.execute(std::string(FIND) +
                               "const e = find(arguments[0], arguments[1]);"
                               "return e !== null && !e.disabled;",
                           Json::array({css, text})) == true;
}

void AppPage::click(const std::string& css, const std::string& text) {
    const std::string element =
        element_id(wait_for("const e = find(args[0], args[1]); return e && !e.disabled ? e : null;",
                            "an enabled " + css + (text.empty() ? "" : " \"" + text + "\""), 20s,
                            Json::array({css, text})));
    driver_.click(element);
}

void AppPage::type(const std::string& css, const std::string& value) {
    const std::string element = wait_for_element(css);
    driver_.clear(element);
    driver_.send_keys(element, value);
}

void AppPage::choose(const std::string& select_css, const std::string& option_text) {
    driver_.click(wait_for_element(select_css + " option", option_text));
    wait_for(
        "const s = document.querySelector(args[0]);"
        "return s && s.selectedIndex >= 0 && s.options[s.selectedIndex].textContent.trim() === "
        "args[1];",
        "\"" + option_text + "\" chosen in " + select_css, 10s,
        Json::array({select_css, option_text}));
}

std::string AppPage::chosen(const std::string& select_css) {
    const Json v = driver_.execute(
        "const s = document.querySelector(arguments[0]);"
        "return s && s.selectedIndex >= 0 ? s.options[s.selectedIndex].textContent.trim() : '';",
        Json::array({select_css}));
    return v.is_string() ? v.get<std::string>() : "";
}

void AppPage::screenshot(const std::string& name) {
    // Two animation frames first: the frame that shows the last change has been painted.
    driver_.execute_async(
        "const done = arguments[arguments.length - 1];"
        "requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
    std::ofstream(shots_ / (name + ".png"), std::ios::binary) << driver_.screenshot_png();
}

namespace {

// The screen position of an element's box: the window's position plus the page's offset in it
// (the menu bar above the web view).
xvfb::ScreenRect screen_box(xvfb::WebDriver& driver, const std::string& css) {
    const Json box = driver.execute(
        "const r = document.querySelector(arguments[0]).getBoundingClientRect();"
        "return {x: r.x, y: r.y, w: r.width, h: r.height, inner: window.innerHeight};",
        Json::array({css}));
    const Json window = driver.window_rect();
    const int page_top = window["y"].get<int>() + window["height"].get<int>() -
                         static_cast<int>(box["inner"].get<double>());
    return {window["x"].get<int>() + static_cast<int>(box["x"].get<double>()),
            page_top + static_cast<int>(box["y"].get<double>()),
            static_cast<int>(box["w"].get<double>()), static_cast<int>(box["h"].get<double>())};
}

}  // namespace

double AppPage::brightness_of(const std::string& css) {
    return xvfb::screen_brightness(screen_box(driver_, css));
}

double AppPage::screenshot_open_dropdown(const std::string& select_css, const std::string& name) {
    const xvfb::ScreenRect box = screen_box(driver_, select_css);
    const std::size_t before = xvfb::popup_windows().size();
    xvfb::click_at(box.x + box.width / 2, box.y + box.height / 2);
    std::vector<xvfb::ScreenRect> popups;
    const auto deadline = Clock::now() + 10s;
    while ((popups = xvfb::popup_windows()).size() <= before) {
        if (Clock::now() >= deadline) {
            throw std::runtime_error("the drop-down's list did not open");
        }
        std::this_thread::sleep_for(20ms);
    }
    // Give the toolkit a moment to draw the list it just mapped.
    std::this_thread::sleep_for(300ms);
    const xvfb::ScreenRect list = popups.back();
    const Json window = driver_.window_rect();
    const int left = std::min(window["x"].get<int>(), list.x);
    const int top = std::min(window["y"].get<int>(), list.y);
    const int right =
        std::max(window["x"].get<int>() + window["width"].get<int>(), list.x + list.width);
    const int bottom =
        std::max(window["y"].get<int>() + window["height"].get<int>(), list.y + list.height);
    xvfb::screen_brightness({left, top, right - left, bottom - top}, shots_ / (name + ".png"));
    const double list_brightness = xvfb::screen_brightness(list);
    xvfb::press_key("Escape");
    const auto closing = Clock::now() + 5s;
    while (xvfb::popup_windows().size() > before && Clock::now() < closing) {
        std::this_thread::sleep_for(20ms);
    }
    return list_brightness;
}

void AppPage::sign_in(const std::string& email, const std::string& password) {
    type("#email", email);
    type("#password", password);
    click("button", "Sign in");
    // The sign-in ends in the main screen or in an error on the form: wait for whichever comes, so
    // that a refused sign-in fails at once with its reason instead of running out the clock.
    const Json outcome = wait_for(
        "if (find('button', 'Sign out')) return 'signed in';"
        "const e = document.querySelector('.login-card .error');"
        "return e ? 'refused: ' + e.textContent.trim() : null;",
        "the sign-in to end", 60s);
    if (outcome != "signed in") {
        throw std::runtime_error("sign-in " + outcome.get<std::string>());
    }
}

void AppPage::create_entity(const std::string& name, const std::string& type_name) {
    click(".card button", "+ New entity");
    type("#entity-name", name);
    choose("#entity-type", type_name);
    click("button", "Create entity");
    const std::string shown = name + " \xC2\xB7 " + type_name;  // a middle dot between blanks
    wait_for(
        "const s = document.querySelector('select[aria-label=Entity]');"
        "return s && s.selectedIndex > 0 && s.options[s.selectedIndex].textContent.trim() === "
        "args[0];",
        "the new entity selected", 20s, Json::array({shown}));
}

std::vector<std::string> AppPage::takeover_checks() {
    return texts("[aria-label='Setup & Health Engineer'] .health-check-title strong");
}

void AppPage::save_key_from_takeover(const std::string& key) {
    click("[aria-label='Setup & Health Engineer'] .health-check button", "Open Settings");
    wait_for_element("[role=dialog][aria-label=Settings]");
    type("#deepgram-key", key);
    click("[role=dialog][aria-label=Settings] button", "Save");
    wait_for_element("[role=dialog][aria-label=Settings] .notice", "Saved.");
    screenshot("settings-saved");
    click("[role=dialog][aria-label=Settings] button", "Close");
    wait_until_gone("[role=dialog][aria-label=Settings]");
}

void AppPage::start_call() {
    click("button.big.start", "Start call");
    const Json outcome = wait_for(
        "if (find('button.big.stop', 'End call')) return {recording: true};"
        "const n = document.querySelector('.capture .notice');"
        "return n ? {recording: false, notice: n.textContent.trim()} : null;",
        "the call to start (or a notice saying why not)", 60s);
    if (!outcome.value("recording", false)) {
        throw std::runtime_error("Start call was refused: " + outcome.value("notice", ""));
    }
}

std::string AppPage::wait_for_live_line(const std::string& words, const std::string& tag,
                                        std::chrono::milliseconds timeout) {
    const Json line = wait_for(
        "const plain = (t) => t.toLowerCase().replace(/[^a-z0-9]+/g, ' ').trim();"
        "for (const l of document.querySelectorAll('.transcript .line')) {"
        "  const t = l.querySelector('.tag');"
        "  if (t && t.textContent.trim() === args[1] && plain(l.lastElementChild.textContent)"
        "      .includes(args[0])) return l.lastElementChild.textContent.trim();"
        "}"
        "return null;",
        "a live line tagged " + tag + " with \"" + words + "\"", timeout,
        Json::array({plain_words(words), tag}));
    return line.get<std::string>();
}

std::vector<std::string> AppPage::live_lines() {
    const Json v = driver_.execute(
        "return [...document.querySelectorAll('.transcript .line')].map((l) =>"
        "  l.querySelector('.tag').textContent.trim() + ': ' +"
        "  l.lastElementChild.textContent.trim());");
    return v.get<std::vector<std::string>>();
}

std::string AppPage::end_call(std::chrono::milliseconds timeout) {
    click("button.big.stop", "End call");
    const Json notice = wait_for(
        "if (!find('button.big.start', 'Start call')) return null;"
        "const n = document.querySelector('.capture .notice');"
        "return n ? n.textContent.trim() : null;",
        "the call to end with a notice", timeout);
    return notice.get<std::string>();
}

std::vector<SyncRow> AppPage::sync_table() {
    const Json rows = driver_.execute(
        "return [...document.querySelectorAll('.tbl tbody tr')].map((r) =>"
        "  [...r.querySelectorAll('td')].map((c) => c.textContent.trim()));");
    std::vector<SyncRow> out;
    for (const auto& cells : rows) {
        if (cells.size() != 5) {
            throw std::runtime_error("a sync queue row without its five cells: " + cells.dump());
        }
        out.push_back({cells[0], cells[1], cells[2], cells[3], cells[4]});
    }
    return out;
}

std::string AppPage::sync_badge() {
    return text(".sync-badge");
}

void AppPage::retry_sync() {
    click(".sync-badge");
}

void AppPage::cut_page_connections() {
    // The orchestrator's ends of its established connections on the page's port: ss asks the
    // kernel to destroy them (SOCK_DESTROY, which needs CAP_NET_ADMIN).
    const int status = std::system("ss -K state established '( sport = :8770 )' >/dev/null 2>&1");
    if (status != 0) {
        throw std::runtime_error("ss -K could not cut the connections (status " +
                                 std::to_string(status) + ")");
    }
}

void AppPage::resume_after_page_crash(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    driver_.resume_after_page_crash(timeout);
    // Until the page has loaded, scripts may fail (no document yet, or the load replaced it while
    // one ran): such answers mean not yet.
    for (;;) {
        try {
            if (driver_.execute("return location.href === 'app://localhost/index.html' && "
                                "document.readyState === 'complete' && "
                                "typeof window.__KOLMIR__ === 'object';") == true) {
                return;
            }
        } catch (const std::runtime_error&) {
        }
        if (Clock::now() >= deadline) {
            throw std::runtime_error("the app page did not load again after its process died");
        }
        std::this_thread::sleep_for(20ms);
    }
}

int segments_in_notice(const std::string& notice) {
    static const std::regex COUNT(R"(^Saved (?:& synced )?(\d+) segments)");
    std::smatch m;
    if (!std::regex_search(notice, m, COUNT)) {
        throw std::runtime_error("not a saved-call notice: " + notice);
    }
    return std::stoi(m[1].str());
}

}  // namespace kolmir::shell::e2e
