#pragma once
// Drives the real kolmir-desktop under Xvfb: a staged layout in a temporary directory with a
// stand-in orchestrator, the shell started in automation mode, and WebKitWebDriver attached to
// it (--target) so the page's bridge can be called. Everything started here is killed and reaped
// when the ShellUnderTest goes away, also when a test fails; the test process is a child
// subreaper so that nothing the shell started can escape as an orphan.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../support/temp_dir.h"

namespace kolmir::shell::xvfb {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// Makes this process the reaper of its descendants' orphans. Call once, first thing in main.
void become_subreaper();
// Processes whose parent is `parent`, according to /proc.
std::vector<pid_t> children_of(pid_t parent);
// Processes below `ancestor` at any depth, according to /proc.
std::vector<pid_t> descendants_of(pid_t ancestor);

// Kills and reaps every remaining child of this process (orphans handed to us included).
void kill_all_children();

// A child process of this test process.
class Process {
  public:
    // Starts argv[0] with the current environment plus `env` overrides; standard output and
    // error go to `log` (appended).
    Process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            const std::filesystem::path& log, const std::filesystem::path& cwd);
    ~Process();  // SIGKILL and reap when still running
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }
    void signal(int sig) const;
    // The wait status once the process ended within `timeout`; nothing otherwise.
    std::optional<int> wait(std::chrono::milliseconds timeout);
    bool exited() const { return status_.has_value(); }

  private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// True while `pid` names a live process or an unreaped zombie.
bool process_exists(pid_t pid);

// A WebDriver client over loopback HTTP.
class WebDriver {
  public:
    explicit WebDriver(int port);
    ~WebDriver();
    WebDriver(const WebDriver&) = delete;
    WebDriver& operator=(const WebDriver&) = delete;

    void wait_until_up(std::chrono::milliseconds timeout);
    // Opens a session on the attached browser, retrying while it is not yet listening.
    void start_session(std::chrono::milliseconds timeout);
    void end_session();
    bool has_session() const { return !session_.empty(); }

    Json execute(const std::string& script, const Json& args = Json::array());
    // `script` ends by calling arguments[arguments.length - 1] with the result. The session's
    // script time-out (30 s unless set_script_timeout changed it) bounds it; `wait` is how long
    // this client waits for the answer.
    Json execute_async(const std::string& script, const Json& args = Json::array(),
                       std::chrono::milliseconds wait = 35s);
    // Also applied to the sessions resume_after_page_crash opens.
    void set_script_timeout(std::chrono::milliseconds timeout);
    // When the page's web content process dies the driver deletes the session with it ("session
    // deleted because of page crash"). Waits until it has, then opens a new session on the same
    // window. Throws when the session outlives `timeout`.
    void resume_after_page_crash(std::chrono::milliseconds timeout);
    // Loads `url` in the window and waits for it.
    void navigate(const std::string& url);
    Json window_rect();
    Json set_window_rect(int width, int height);
    std::string find_css(const std::string& selector);  // element id
    void click(const std::string& element);
    // Types `text` into the element (as key presses; it takes the focus first).
    void send_keys(const std::string& element, const std::string& text);
    void clear(const std::string& element);
    // The session's screenshot of the page, as PNG bytes.
    std::string screenshot_png();
    // Closes the window the session drives (the page's view is asked to close).
    void close_window();
    // Performs a click on `element` while the key with WebDriver code `key` is held.
    void click_with_key(const std::string& element, const std::string& key);

    // The raw answer of one command: {"status": <http status>, "value": ...}.
    Json command(const std::string& method, const std::string& path, const Json& body = nullptr,
                 long timeout_ms = 30000);

  private:
    Json checked(const std::string& method, const std::string& path, const Json& body = nullptr,
                 long timeout_ms = 30000);
    int port_;
    std::string session_;
    std::optional<std::chrono::milliseconds> script_timeout_;
};

int free_loopback_port();

enum class OrchestratorKind {
    PROGRAM,          // a given program (the real orchestrator of the build)
    STAND_IN,         // the stand-in program, honours SIGTERM
    IGNORES_SIGTERM,  // the stand-in told to ignore SIGTERM
    ABSENT,           // no orchestrator directory at all
    NOT_EXECUTABLE,   // a file without execute permission
};

struct BridgeResult {
    bool ok = false;
    Json value;         // when ok
    std::string error;  // when rejected
};

class ShellUnderTest {
  public:
    explicit ShellUnderTest(OrchestratorKind kind);
    // Stages `orchestrator` (OrchestratorKind::PROGRAM) and adds `env` to the environment the
    // shell (and so the orchestrator) gets.
    ShellUnderTest(const std::filesystem::path& orchestrator,
                   std::map<std::string, std::string> env);
    ~ShellUnderTest();
    ShellUnderTest(const ShellUnderTest&) = delete;
    ShellUnderTest& operator=(const ShellUnderTest&) = delete;

    // Starts shell and driver and waits until the page is loaded with its bridge. Once the shell
    // has ended, start() starts it again (with a new driver) on the same files.
    void start();
    // Starts only the shell, as a user would (no automation flag), with `env` added to its
    // environment; the caller watches the screen.
    void start_plain(const std::map<std::string, std::string>& env = {});

    const std::filesystem::path& root() const { return dir_.path(); }
    // XDG_DATA_HOME of the shell and the orchestrator (the orchestrator's files are in KOLMIR/).
    std::filesystem::path data_home() const;
    std::filesystem::path orchestrator_path() const;
    std::filesystem::path cwd() const;
    std::string environment_mark() const;
    Process& shell() { return *shell_; }
    WebDriver& driver() { return *driver_; }
    std::chrono::system_clock::time_point launched_at() const { return launched_at_; }

    // Lines the shell printed with its tag, tag removed.
    std::vector<std::string> shell_lines() const;
    // Lines the stand-in reported.
    std::vector<std::string> orchestrator_report() const;
    // URLs the desktop's default handler was given.
    std::vector<std::string> opened_urls() const;

    // The shell's web content processes (the page's, normally one), among its descendants.
    std::vector<pid_t> web_processes() const;
    // SIGKILLs them, as the out-of-memory killer would; returns their pids (none: nothing to kill).
    std::vector<pid_t> kill_web_processes();

    BridgeResult invoke(const std::string& command, const Json& args = Json::object());

    // Presses a key combination on the window through the X server (XTest), as a user would.
    void press_keys(const std::vector<std::string>& keysyms);
    // True once some program owns the X CLIPBOARD selection (a cut or copy has landed there:
    // the web view hands the text to the toolkit a moment after the page changed).
    bool clipboard_has_owner();

    // The shell's exit status after it ends within `timeout`.
    std::optional<int> wait_for_exit(std::chrono::milliseconds timeout);

  private:
    std::map<std::string, std::string> environment() const;

    void stage();

    testing::TempDir dir_;
    OrchestratorKind kind_;
    std::filesystem::path program_;
    std::map<std::string, std::string> extra_env_;
    std::chrono::system_clock::time_point launched_at_;
    std::unique_ptr<Process> shell_;
    std::unique_ptr<Process> driver_process_;
    std::unique_ptr<WebDriver> driver_;
};

// The titled top-level windows shown on the display, with the width of their first icon (0: none).
struct TopLevel {
    std::string title;
    int icon_width = 0;
};
std::vector<TopLevel> top_levels();

// Grabs the screen area of the shell's window into a PNG file; returns the number of distinct
// colours inside the given part of the grab (the page area).
struct Grab {
    int width = 0;
    int height = 0;
    std::size_t page_colours = 0;
};
Grab grab_window(const Json& rect, int page_top, const std::filesystem::path& png);

struct ScreenRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};
// The shown popup windows (menus, the list of an open drop-down), bottom to top.
std::vector<ScreenRect> popup_windows();
// Mean brightness (0 black – 255 white) of a screen area; also saved as a PNG when `png` is given.
double screen_brightness(const ScreenRect& area, const std::filesystem::path& png = {});
// A left click at a screen position through the X server (XTest), as a user would.
void click_at(int x, int y);
// Presses and releases one key (an X keysym name) through the X server.
void press_key(const std::string& keysym);
// The shown top-level window with this title, where it is on the screen.
std::optional<ScreenRect> top_level_rect(const std::string& title);
// Puts the pointer at a screen position: without a window manager the keyboard goes to the
// window under it.
void move_pointer(int x, int y);
// Presses a key combination (X keysym names, held in order) wherever the keyboard goes now.
void press_chord(const std::vector<std::string>& keysyms);
// Types `text` (ASCII) key by key through the X server, with Shift where the character needs it.
void type_text(const std::string& text);

}  // namespace kolmir::shell::xvfb
