// The real kolmir-desktop under Xvfb with a stand-in orchestrator in its staged layout.

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <thread>

#include "harness.h"

namespace kolmir::shell::xvfb {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The dash is U+2014. The dev-mode test puts the orchestrator's path in front of this and compares
// the whole line, so one changed character here or in the shell's message fails it.
const std::string DEV_MODE_TAIL = " \u2014 dev mode, NOT spawning (run it manually on :8770)";
// Both key codes are written as UTF-8 bytes. U+E009 splits into the bits 1110, 000000 and 001001,
// which gives EE 80 89.
const std::string CONTROL = "\xEE\x80\x89";  // WebDriver key U+E009
const std::string META = "\xEE\x80\xBD";     // WebDriver key U+E03D

// Polls `condition` about every 20 ms. It is tried before the clock is looked at, so it runs at
// least once even with a zero time-out, and a slow condition is not interrupted but can overrun
// the limit. Exceptions from it pass through to the test.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 5s) {
    const auto deadline = Clock::now() + timeout;
    while (!condition()) {
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

bool contains(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Matches the start of a line where contains() needs the whole of it, so a message can be counted
// whatever pid or detail follows.
std::size_t count_prefix(const std::vector<std::string>& lines, const std::string& prefix) {
    return static_cast<std::size_t>(std::count_if(
        lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
}

// The pid from the "orchestrator spawned with pid" line, or 0.
pid_t printed_pid(const std::vector<std::string>& lines) {
    static const std::string PREFIX = "orchestrator spawned with pid ";
    for (const auto& l : lines) {
        if (l.starts_with(PREFIX)) {
            // std::stol throws when no number follows the prefix, so a malformed line ends the
            // test with an exception and does not yield 0.
            return static_cast<pid_t>(std::stol(l.substr(PREFIX.size())));
        }
    }
    // Callers must check for 0 before using the result: kill(0, ...) would signal the test's own
    // process group.
    return 0;
}

// Builds the path without creating the directory. The fallback is relative, so it depends on where
// the test program is run from.
fs::path output_dir() {
    const char* dir = std::getenv("KOLMIR_TEST_OUTPUT_DIR");
    return dir != nullptr ? fs::path(dir) : fs::path("test-output/shell");
}

class ShellTest : public ::testing::Test {
  protected:
    // Returns once the page and its bridge are ready, so a test can invoke commands at once. The
    // reference stays valid until TearDown, or until shell_ is emplaced again.
    ShellUnderTest& start(OrchestratorKind kind) {
        shell_.emplace(kind);
        shell_->start();
        return *shell_;
    }

    // Both logs lie in the shell's temporary directory, so they have to be read before shell_ is
    // reset, which removes the harness object that owns it.
    void TearDown() override {
        if (HasFailure() && shell_) {
            std::cerr << "--- shell and orchestrator output ---\n"
                      << testing::read_text(shell_->root() / "shell.log")
                      << "--- driver output (tail) ---\n";
            const std::string driver = testing::read_text(shell_->root() / "driver.log");
            // Prints at most the last 2000 bytes: a log of 5000 starts at 3000, one of 300 at 0.
            // Without the size test the unsigned subtraction would wrap and substr would throw.
            std::cerr << driver.substr(driver.size() > 2000 ? driver.size() - 2000 : 0) << "\n";
        }
        shell_.reset();
    }

    // Optional because ShellUnderTest can be neither copied nor built without a kind: each test
    // emplaces the one it needs, and a test that failed before that leaves it empty.
    std::optional<ShellUnderTest> shell_;
};

// --- the orchestrator's life
// ----------------------------------------------------------------------

enum class Quit { CTRL_Q, CTRL_W, WEBDRIVER_CLOSE, SIGNAL_TERM, SIGNAL_INT, SIGNAL_HUP };

// The label becomes the last part of the test's name, where GoogleTest accepts letters, digits and
// underscores.
struct QuitCase {
    const char* label;
    Quit how;
};

class ExitSequence : public ShellTest, public ::testing::WithParamInterface<QuitCase> {};

// One body for six ways to quit: up to the switch each case checks the same start, and after it
// each must show the same orderly end, whether the request came by key, driver or signal.
TEST_P(ExitSequence, SpawnsTheOrchestratorAndStopsItOnceOnQuit) {
    ShellUnderTest& s = start(OrchestratorKind::STAND_IN);
    const auto lines = s.shell_lines();
    const pid_t pid = printed_pid(lines);
    ASSERT_GT(pid, 0);
    // Comparing the whole vector fixes the order of the two lines and also fails on an unexpected
    // third one.
    EXPECT_EQ(lines,
              (std::vector<std::string>{"spawning orchestrator: " + s.orchestrator_path().string(),
                                        "orchestrator spawned with pid " + std::to_string(pid)}));

    const BridgeResult answered = s.invoke("orchestrator_pid");
    ASSERT_TRUE(answered.ok) << answered.error;
    EXPECT_EQ(answered.value, Json(pid));

    // No arguments; the shell's environment and working directory, unchanged.
    ASSERT_TRUE(eventually([&] { return !s.orchestrator_report().empty(); }));
    EXPECT_EQ(s.orchestrator_report().front(), "started pid=" + std::to_string(pid) +
                                                   " argc=1 mark=" + s.environment_mark() +
                                                   " cwd=" + s.cwd().string());

    switch (GetParam().how) {
        case Quit::CTRL_Q:
            s.press_keys({"Control_L", "q"});
            break;
        case Quit::CTRL_W:
            s.press_keys({"Control_L", "w"});
            break;
        case Quit::WEBDRIVER_CLOSE:
            s.driver().close_window();
            break;
        case Quit::SIGNAL_TERM:
            s.shell().signal(SIGTERM);
            break;
        case Quit::SIGNAL_INT:
            s.shell().signal(SIGINT);
            break;
        case Quit::SIGNAL_HUP:
            s.shell().signal(SIGHUP);
            break;
    }
    // A time-out gives an empty optional, which does not equal 0 and so fails too. For the signal
    // cases 0 means the shell handled the signal; death by a signal would show as 128 plus its
    // number.
    EXPECT_EQ(s.wait_for_exit(10s), 0);
    // The count by prefix catches a second stop attempt under any pid; the next check then ties
    // the single line to the right one.
    EXPECT_EQ(count_prefix(s.shell_lines(), "killing orchestrator pid"), 1u);
    EXPECT_TRUE(contains(s.shell_lines(), "killing orchestrator pid " + std::to_string(pid)));
    EXPECT_TRUE(
        contains(s.orchestrator_report(), "sigterm"));  // asked to stop, so it could store a call
    // process_exists also counts zombies, so false means the orchestrator has both ended and been
    // waited for.
    EXPECT_FALSE(process_exists(pid)) << "the orchestrator was left running or unreaped";
}

// The labels give names such as
// QuitPaths/ExitSequence.SpawnsTheOrchestratorAndStopsItOnceOnQuit/ctrl_q, which can be used in a
// test filter.
INSTANTIATE_TEST_SUITE_P(
    QuitPaths, ExitSequence,
    ::testing::Values(QuitCase{"ctrl_q", Quit::CTRL_Q}, QuitCase{"ctrl_w", Quit::CTRL_W},
                      QuitCase{"webdriver_close_window", Quit::WEBDRIVER_CLOSE},
                      QuitCase{"sigterm", Quit::SIGNAL_TERM}, QuitCase{"sigint", Quit::SIGNAL_INT},
                      QuitCase{"sighup", Quit::SIGNAL_HUP}),
    [](const auto& p) { return std::string(p.param.label); });

TEST_F(ShellTest, AChildThatIgnoresSigtermIsKilledAfterTheGracePeriod) {
    ShellUnderTest& s = start(OrchestratorKind::IGNORES_SIGTERM);
    const pid_t pid = printed_pid(s.shell_lines());
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(eventually([&] { return !s.orchestrator_report().empty(); }));
    const auto asked = Clock::now();
    s.shell().signal(SIGTERM);
    // The 15 s limit is longer than the 9 s allowed below, so a shell that is merely too slow
    // still yields a measured time.
    EXPECT_EQ(s.wait_for_exit(15s), 0);
    const auto took = Clock::now() - asked;
    // The lower bound shows that the child was given its time before SIGKILL, the upper one that
    // the shell did not hang. The clock starts before the signal is sent, so the measured time
    // cannot come out too short.
    EXPECT_GE(took, 4900ms);
    EXPECT_LT(took, 9000ms);
    EXPECT_EQ(count_prefix(s.shell_lines(), "killing orchestrator pid"), 1u);
    EXPECT_FALSE(contains(s.orchestrator_report(), "sigterm"));
    EXPECT_FALSE(process_exists(pid));
}

TEST_F(ShellTest, AnOrchestratorKilledFromOutsideKeepsItsPidAndQuitStillCompletes) {
    ShellUnderTest& s = start(OrchestratorKind::STAND_IN);
    const pid_t pid = printed_pid(s.shell_lines());
    ASSERT_GT(pid, 0);
    ::kill(pid, SIGKILL);
    // A fixed pause, because there is no change to poll for: the shell is expected to give the
    // same answer before and after the child's death.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(s.invoke("orchestrator_pid").value, Json(pid));  // the shell does not watch its child
    s.press_keys({"Control_L", "q"});
    EXPECT_EQ(s.wait_for_exit(10s), 0);
    EXPECT_EQ(count_prefix(s.shell_lines(), "killing orchestrator pid"), 1u);
    // A killed child stays a zombie until it is waited for, and process_exists would still see it.
    // Quitting must therefore collect a child that was already dead.
    EXPECT_FALSE(process_exists(pid));
}

// A shell that dies without its exit sequence (a crash, SIGKILL, its display gone) must not leave
// the orchestrator running: the lifeline's write end closes with the shell.
TEST_F(ShellTest, AShellKilledOutrightStillEndsTheOrchestratorThroughItsLifeline) {
    ShellUnderTest& s = start(OrchestratorKind::STAND_IN);
    const pid_t pid = printed_pid(s.shell_lines());
    ASSERT_GT(pid, 0);
    // Two lines are needed because the second is read by index below.
    ASSERT_TRUE(eventually([&] { return s.orchestrator_report().size() >= 2; }));
    EXPECT_EQ(s.orchestrator_report()[1], "lifeline fd=3");

    s.shell().signal(SIGKILL);
    // wait_for_exit reports death by a signal as 128 plus its number, here 128 + 9 = 137.
    EXPECT_EQ(s.wait_for_exit(10s), 128 + SIGKILL);
    // SIGKILL cannot be caught, so the shell gets no chance to stop its child. Zero such lines
    // shows that what ends the orchestrator below is not the exit sequence.
    EXPECT_EQ(count_prefix(s.shell_lines(), "killing orchestrator pid"), 0u);
    // The orphan is this test's child now (subreaper); it must end by itself.
    ASSERT_TRUE(eventually([&] { return contains(s.orchestrator_report(), "lifeline closed"); }))
        << "the orchestrator did not notice that the shell is gone";
    int status = 0;
    // waitpid returns the pid only for a child of this process, so this also proves that the
    // orphan was handed over. It blocks without a limit, which is why the report of the closed
    // lifeline is awaited first.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Exit status 0 tells an orchestrator that ended by itself from one that was killed.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(ShellTest, WithoutAnOrchestratorTheWindowRunsInDevMode) {
    ShellUnderTest& s = start(OrchestratorKind::ABSENT);
    EXPECT_EQ(s.shell_lines(),
              std::vector<std::string>{"no bundled orchestrator at " +
                                       s.orchestrator_path().string() + DEV_MODE_TAIL});
    const BridgeResult answered = s.invoke("orchestrator_pid");
    ASSERT_TRUE(answered.ok) << answered.error;
    // Having no orchestrator is a successful answer with null, not a rejected call; the page can
    // tell the two apart.
    EXPECT_TRUE(answered.value.is_null());
    s.press_keys({"Control_L", "q"});
    EXPECT_EQ(s.wait_for_exit(10s), 0);
    EXPECT_EQ(count_prefix(s.shell_lines(), "killing orchestrator pid"), 0u);
}

TEST_F(ShellTest, AnOrchestratorThatCannotRunIsReportedWithTheSystemsError) {
    ShellUnderTest& s = start(OrchestratorKind::NOT_EXECUTABLE);
    // The first line is printed before the attempt, so it appears even though the spawn fails. The
    // second ends in the system's English text for EACCES.
    EXPECT_EQ(s.shell_lines(),
              (std::vector<std::string>{"spawning orchestrator: " + s.orchestrator_path().string(),
                                        "failed to spawn orchestrator: Permission denied"}));
    const BridgeResult answered = s.invoke("orchestrator_pid");
    ASSERT_TRUE(answered.ok) << answered.error;
    EXPECT_TRUE(answered.value.is_null());
    s.shell().signal(SIGTERM);
    EXPECT_EQ(s.wait_for_exit(10s), 0);
    EXPECT_EQ(count_prefix(s.shell_lines(), "killing orchestrator pid"), 0u);
}

// --- start-up failures
// -----------------------------------------------------------------------------

struct StartupCase {
    const char* label;
    std::vector<std::string> args;
    // Laid over the current environment, so a variable is blanked here with an empty value and not
    // removed.
    std::map<std::string, std::string> env;
    // The exit code itself, to be compared after WEXITSTATUS and not with the raw wait status.
    int status;
    // Without the tag and the newline, which the test adds.
    std::string line;
};

// Not based on ShellTest: these shells end before there is a page, so neither staging nor a driver
// is needed.
class StartupFailure : public ::testing::TestWithParam<StartupCase> {};

TEST_P(StartupFailure, EndsTheShellBeforeAnythingIsStarted) {
    const testing::TempDir dir;
    std::vector<std::string> argv{KOLMIR_TEST_SHELL_BINARY};
    argv.insert(argv.end(), GetParam().args.begin(), GetParam().args.end());
    // Declared after `dir`, so it is destroyed first: a shell that hangs is killed before its log
    // and working directory are removed.
    Process shell(argv, GetParam().env, dir.path() / "shell.log", dir.path());
    const auto status = shell.wait(10s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), GetParam().status);
    // Compares the entire log, so the test also fails if the shell prints a spawn line or anything
    // else besides its error.
    EXPECT_EQ(testing::read_text(dir.path() / "shell.log"),
              "[kolmir-desktop] " + GetParam().line + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StartupFailure,
    ::testing::Values(
        StartupCase{"no_display",
                    {},
                    {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}},
                    1,
                    "error while running the application: cannot open display (DISPLAY unset)"},
        StartupCase{"an_argument",
                    {"--verbose"},
                    {},
                    2,
                    "unknown argument --verbose (kolmir-desktop takes no arguments)"}),
    [](const auto& p) { return std::string(p.param.label); });

// --- the window and its page
// ----------------------------------------------------------------------

TEST_F(ShellTest, ServesTheEmbeddedPageUnderTheAppOrigin) {
    ShellUnderTest& s = start(OrchestratorKind::STAND_IN);
    WebDriver& d = s.driver();
    EXPECT_EQ(d.execute("return location.href;"), "app://localhost/index.html");
    EXPECT_EQ(d.execute("return isSecureContext;"), true);
    // Lists the resources the page loaded from outside its own origin; an empty list means that it
    // fetched nothing from elsewhere.
    EXPECT_EQ(
        d.execute("return performance.getEntriesByType('resource')"
                  ".filter((e) => !e.name.startsWith('app://localhost/')).map((e) => e.name);"),
        Json::array());

    struct Fetch {
        const char* path;
        const char* type;
        bool is_index;
    };
    // Paths without a file of their own get the index page with status 200, even one that looks
    // like a script. The mark is the counter-example: it has its own type and a different body.
    for (const Fetch& f : {Fetch{"/", "text/html", true}, Fetch{"/settings", "text/html", true},
                           Fetch{"/kolmir-mark.svg", "image/svg+xml", false},
                           Fetch{"/no/such/asset.js", "text/html", true}}) {
        // The driver appends the callback after the given arguments, so arguments[0] is the path
        // and the last one is `done`. The answer holds the status, the content type and whether
        // the body equals index.html.
        const Json r = d.execute_async(
            "const done = arguments[arguments.length - 1];"
            "Promise.all([fetch(arguments[0]), fetch('/index.html')]).then(async ([a, i]) =>"
            "  done([a.status, a.headers.get('content-type'), (await a.text()) === (await "
            "i.text())]));",
            Json::array({f.path}));
        EXPECT_EQ(r, Json::array({200, f.type, f.is_index})) << f.path;
    }

    // The page reaches the screen a moment after it has loaded: grab until it shows.
    const Json rect = d.window_rect();
    // The height above the page, taken as window height minus page height: a window of 950 with a
    // page of 900 would give 50. It keeps what lies above the page out of the colour count.
    const int page_top = rect["height"].get<int>() - d.execute("return innerHeight;").get<int>();
    Grab grab;
    EXPECT_TRUE(eventually(
        [&] {
            // Each try overwrites both `grab` and the PNG, so the failure message and the saved
            // picture show the last attempt.
            grab = grab_window(rect, page_top, output_dir() / "window.png");
            return grab.page_colours >= 8;
        },
        10s))
        << "the page area stayed blank (" << grab.page_colours << " colours)";
}

TEST_F(ShellTest, TheWindowHasItsTitleIconSizeAndMinimumSize) {
    ShellUnderTest& s = start(OrchestratorKind::ABSENT);
    WebDriver& d = s.driver();
    const auto windows = top_levels();
    const auto main = std::find_if(windows.begin(), windows.end(),
                                   [](const TopLevel& w) { return w.title == "KOLMIR"; });
    // Has to be fatal, because the next line dereferences the iterator.
    ASSERT_NE(main, windows.end());
    EXPECT_GT(main->icon_width, 0) << "no window icon from the brand mark";
    EXPECT_EQ(d.execute("return [innerWidth, innerHeight];"), Json::array({760, 900}));
    // Both sides are below the minimum, so both must be held back: 300 by 300 is asked for and a
    // page area of 480 by 640 must result. The resize takes effect later, hence the polling.
    d.set_window_rect(300, 300);
    EXPECT_TRUE(eventually([&] {
        return d.execute("return [innerWidth, innerHeight];") == Json::array({480, 640});
    })) << d.execute("return [innerWidth, innerHeight];");
}

TEST_F(ShellTest, TheEditMenusShortcutsWorkInThePagesTextFields) {
    ShellUnderTest& s = start(OrchestratorKind::ABSENT);
    WebDriver& d = s.driver();
    // The field replaces the page's content, so the page cannot move the focus elsewhere (its
    // sign-in form focuses itself when it appears).
    d.execute(
        R"(document.body.innerHTML = '<input id="field" value="call notes">';
                 document.getElementById('field').focus();)");
    const auto field = [&] { return d.execute("return document.getElementById('field').value;"); };
    // The clipboard must start without an owner. Otherwise the wait after the cut would succeed at
    // once and the paste could come too early.
    ASSERT_FALSE(s.clipboard_has_owner());
    s.press_keys({"Control_L", "a"});
    s.press_keys({"Control_L", "x"});
    EXPECT_TRUE(eventually([&] { return field() == ""; })) << field();
    // Paste only once the cut text has reached the clipboard, one paste at a time.
    ASSERT_TRUE(eventually([&] { return s.clipboard_has_owner(); }));
    s.press_keys({"Control_L", "v"});
    EXPECT_TRUE(eventually([&] { return field() == "call notes"; })) << field();
    s.press_keys({"Control_L", "v"});
    EXPECT_TRUE(eventually([&] { return field() == "call notescall notes"; })) << field();
    // The field has gone from empty to one copy to two; undo must take back just the last paste
    // and leave one. Waiting after each paste keeps the two apart as separate steps.
    s.press_keys({"Control_L", "z"});
    EXPECT_TRUE(eventually([&] { return field() == "call notes"; })) << field();
}

TEST_F(ShellTest, TheBridgeRefusesWhatThePageMayNotCall) {
    ShellUnderTest& s = start(OrchestratorKind::ABSENT);
    // An unknown name, one in another naming style, and a real command with a capital letter,
    // which shows that names are matched by case.
    for (const char* command : {"nope", "plugin:shell|execute", "Orchestrator_pid"}) {
        const BridgeResult r = s.invoke(command);
        EXPECT_FALSE(r.ok) << command;
        EXPECT_EQ(r.error, "Command " + std::string(command) + " not allowed by ACL");
    }
    EXPECT_EQ(s.invoke("app.name").value, "KOLMIR");
    // This command may be called but its argument is refused, so the error names the URL and not
    // the command.
    const BridgeResult refused = s.invoke("opener.open_url", {{"url", "file:///etc/passwd"}});
    EXPECT_FALSE(refused.ok);
    EXPECT_NE(refused.error.find("not allowed to open file:///etc/passwd"), std::string::npos)
        << refused.error;
}

// app.save_text through the toolkit's own save dialog, driven with the keyboard as a user would:
// the name field has the focus, a full path typed there and Enter save to that path.
TEST_F(ShellTest, SaveTextAsksTheSaveDialogAndWritesTheExactText) {
    ShellUnderTest& s = start(OrchestratorKind::ABSENT);
    WebDriver& d = s.driver();
    // The dash, the umlaut and the sharp s take more than one byte in UTF-8, and the text ends in
    // a newline, so a changed encoding or a trimmed end would show in the file.
    const std::string text = "# Acme \u2014 15 Dec 2026, 09:15\n\n- [0:01] team: Gr\u00fc\u00dfe\n";
    // Asked without waiting for the answer: it comes once the dialog is closed.
    const auto ask = [&](const std::string& name) {
        // Clears the previous answer first, or the second request would read the first one's
        // result. The script returns nothing: a returned promise would make the driver wait for it
        // while the dialog is still open.
        d.execute("window.__saved = undefined;"
                  "window.__KOLMIR__.invoke('app.save_text', {suggested_name: arguments[0], "
                  "text: arguments[1]}).then((v) => { window.__saved = {ok: true, v}; },"
                  "  (e) => { window.__saved = {ok: false, e: String(e)}; });",
                  Json::array({name, text}));
    };
    // Polls until the page has stored an outcome. After 20 s it returns null, which equals neither
    // expected answer, so the comparison in the test reports the time-out.
    const auto answer = [&] {
        Json r;
        eventually(
            [&] {
                r = d.execute("return window.__saved === undefined ? null : window.__saved;");
                return !r.is_null();
            },
            20s);
        return r;
    };
    const auto dialog_shown = [] {
        std::optional<ScreenRect> rect;
        eventually([&] { return (rect = top_level_rect("Save As")).has_value(); }, 20s);
        if (rect) {
            // Keys go to the window under the pointer; the dialog draws itself a moment later.
            move_pointer(rect->x + rect->width / 2, rect->y + rect->height / 2);
            std::this_thread::sleep_for(1s);
        }
        return rect;
    };

    ask("../Acme.md");
    ASSERT_TRUE(dialog_shown()) << "no save dialog";
    fs::create_directories(output_dir());
    const auto rect = top_level_rect("Save As");
    if (rect) {
        // Called for the PNG it saves; the brightness is not used.
        screen_brightness(*rect, output_dir() / "save-dialog.png");
    }
    const fs::path target = s.root() / "chosen" / "saved.md";
    // The folder is created but not the file, so the dialog has somewhere to save and nothing to
    // overwrite.
    fs::create_directories(target.parent_path());
    // Selects the suggested name so that the typed path replaces it instead of being added to it.
    press_chord({"Control_L", "a"});
    type_text(target.string());
    press_key("Return");
    const Json saved = answer();
    EXPECT_EQ(saved, Json({{"ok", true}, {"v", {{"saved", target.string()}}}}));
    EXPECT_EQ(testing::read_text(target), text);
    EXPECT_FALSE(top_level_rect("Save As").has_value());

    // Escape closes the dialog: a cancel, nothing written.
    ask("other.md");
    ASSERT_TRUE(dialog_shown()) << "no save dialog the second time";
    press_key("Escape");
    // A cancel resolves the promise with a null path; it is not an error.
    EXPECT_EQ(answer(), Json({{"ok", true}, {"v", {{"saved", nullptr}}}}));
    // The folder must still hold just the first file. The empty braces stand for the end iterator.
    EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(target.parent_path()), {}),
              std::vector<fs::path>{target});

    // Any other page is refused before a dialog opens.
    d.navigate("about:blank");
    const BridgeResult refused = s.invoke("app.save_text", {{"suggested_name", "a.md"}, {"text", "x"}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.error, "Command app.save_text not allowed by ACL");
    // Absence cannot be polled for, so a dialog opened by mistake is given half a second to
    // appear.
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(top_level_rect("Save As").has_value());
}

// The web engine's inspector server is up (its variable set as the tests set it), yet without
// the command-line flag no driver gets a session: the flag alone switches automation on.
TEST_F(ShellTest, WithoutItsFlagTheWindowCannotBeDriven) {
    // Does not use the fixture's start(), which would run the shell in automation mode and so
    // defeat the test.
    shell_.emplace(OrchestratorKind::ABSENT);
    const int target = free_loopback_port();
    const int driver_port = free_loopback_port();
    shell_->start_plain({{"WEBKIT_INSPECTOR_SERVER", "127.0.0.1:" + std::to_string(target)}});
    ASSERT_TRUE(eventually(
        [] {
            const auto shown = top_levels();
            return std::any_of(shown.begin(), shown.end(),
                               [](const TopLevel& t) { return t.title == "KOLMIR"; });
        },
        30s))
        << std::ifstream(shell_->root() / "shell.log").rdbuf();
    Process driver({"WebKitWebDriver", "--port=" + std::to_string(driver_port),
                    "--target=127.0.0.1:" + std::to_string(target)},
                   {}, shell_->root() / "driver.log", shell_->cwd());
    WebDriver d(driver_port);
    d.wait_until_up(10s);
    const Json refused =
        d.command("POST", "/session", {{"capabilities", {{"alwaysMatch", Json::object()}}}}, 20000);
    EXPECT_NE(refused["status"], 200) << refused.dump();
    EXPECT_FALSE(refused["value"].contains("sessionId")) << refused.dump();
}

TEST_F(ShellTest, LinksAndFilesGoToTheDesktop) {
    ShellUnderTest& s = start(OrchestratorKind::ABSENT);
    WebDriver& d = s.driver();
    const auto opened = [&](const std::string& url) {
        return eventually([&] { return contains(s.opened_urls(), url); });
    };

    const BridgeResult r = s.invoke("opener.open_url", {{"url", "https://example.com/called?x=1"}});
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(opened("https://example.com/called?x=1"));

    // Pinned over the page, so they are on screen whatever the page shows.
    d.execute(R"(document.body.insertAdjacentHTML('beforeend', `
        <p style="position:fixed;top:0;left:0;z-index:2147483647;background:#fff"><a id="blank" target="_blank" href="https://example.com/blank">blank</a>
           <a id="ctrl" href="mailto:team@example.com">mail</a>
           <a id="meta" target="_blank" href="https://example.com/meta">meta</a>
           <a id="app" target="_blank" href="app://localhost/settings">app</a></p>`);)");
    // Left to the web view: Super (Command) held, or a scheme the desktop does not get.
    d.click_with_key(d.find_css("#meta"), META);
    // The two links that must stay in the web view are clicked before those that go to the
    // desktop. Once the later URLs have arrived, the earlier ones have had their time too, so
    // their absence below means something without a sleep.
    d.click(d.find_css("#app"));
    // Sent to the desktop: target _blank, or Ctrl held.
    d.click(d.find_css("#blank"));
    EXPECT_TRUE(opened("https://example.com/blank"));
    // This link has no target attribute, so the held key alone is what sends it to the desktop.
    d.click_with_key(d.find_css("#ctrl"), CONTROL);
    EXPECT_TRUE(opened("mailto:team@example.com"));
    EXPECT_FALSE(contains(s.opened_urls(), "https://example.com/meta"));
    EXPECT_FALSE(contains(s.opened_urls(), "app://localhost/settings"));
    EXPECT_EQ(d.execute("return location.href;"), "app://localhost/index.html");

    // Without a file manager on the session bus the folder is opened instead.
    const fs::path file = s.root() / "reveal me" / "call.txt";
    fs::create_directories(file.parent_path());
    // The unnamed stream is closed at the end of the statement, so the content is on disk before
    // the call.
    std::ofstream(file) << "x";
    const BridgeResult revealed = s.invoke("opener.reveal_item_in_dir", {{"path", file.string()}});
    EXPECT_TRUE(revealed.ok) << revealed.error;
    // (a handler's %u may be given a local folder as a path or as a file: URL)
    const std::string folder = (s.root() / "reveal me").string();
    // The space in the folder's name makes the two forms differ: "reveal me" as a path,
    // "reveal%20me" as a URL.
    EXPECT_TRUE(eventually([&] {
        return contains(s.opened_urls(), folder) ||
               contains(s.opened_urls(), "file://" + (s.root() / "reveal%20me").string());
    })) << Json(s.opened_urls());
}

// --- the page's web content process dying
// ---------------------------------------------------------

// The app page is on screen: loaded at its own address, its bridge in place and its root rendered.
constexpr const char* APP_PAGE_SHOWN =
    "const root = document.getElementById('root');"
    "return location.href === 'app://localhost/index.html' && document.readyState === 'complete'"
    "  && typeof window.__KOLMIR__ === 'object' && root !== null && root.childElementCount > 0;";

const std::string RESTART_MESSAGE =
    "KOLMIR\u2019s page stopped unexpectedly again. Quit KOLMIR and start it again.";

// Used as a prefix when reloads are counted, and with the reload number appended when one line is
// checked in full.
constexpr const char* RELOAD_LINE = "web content process crashed; reloading app://localhost/index.html";

// `script` answers true before `deadline`; answers that fail while a page loads count as not yet.
bool page_shows_by(WebDriver& d, const std::string& script, Clock::time_point deadline) {
    for (;;) {
        try {
            if (d.execute(script) == true) {
                return true;
            }
        } catch (const std::runtime_error&) {
        }
        // Looked at after an attempt, so the page is asked at least once even if taking a new
        // session has used up the time.
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
}

// SIGKILLs the page's web content process and takes a new WebDriver session once the driver has
// dropped the one that died with it; returns when the kill happened.
Clock::time_point kill_the_page(ShellUnderTest& s) {
    const auto killed = s.kill_web_processes();
    // Not an ASSERT, because those need a function that returns void.
    EXPECT_FALSE(killed.empty()) << "no web content process below the shell";
    // Taken before the session is replaced, so the callers' 3 s limits include the time that
    // takes.
    const auto at = Clock::now();
    s.driver().resume_after_page_crash(10s);
    return at;
}

std::string since(Clock::time_point start) {
    return std::to_string(
               std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()) +
           " ms";
}

TEST_F(ShellTest, AKilledPageProcessGivesWayToTheAppPageWithinThreeSeconds) {
    ShellUnderTest& s = start(OrchestratorKind::STAND_IN);
    WebDriver& d = s.driver();
    const pid_t orchestrator = printed_pid(s.shell_lines());
    ASSERT_GT(orchestrator, 0);
    // Something other than the app page shows when the process dies: the window must go back to
    // the app page, not load that again.
    d.navigate("app://localhost/kolmir-mark.svg");
    ASSERT_EQ(d.execute("return location.href;"), "app://localhost/kolmir-mark.svg");
    const std::vector<pid_t> before = s.web_processes();

    const auto killed = kill_the_page(s);
    // `d` is still valid here: the client object stays and just its session was replaced.
    EXPECT_TRUE(page_shows_by(d, APP_PAGE_SHOWN, killed + 3s))
        << "the app page was not back within 3 s: " << d.execute("return location.href;");
    std::cout << "[figure] web content process killed -> app page back: " << since(killed) << "\n";

    // A page in a new process, with the app page's commands granted again; the orchestrator was
    // never touched.
    const std::vector<pid_t> after = s.web_processes();
    ASSERT_FALSE(after.empty());
    // No old pid may be left, which proves that the page runs in a new process and was not merely
    // loaded again in the old one.
    for (pid_t pid : after) {
        EXPECT_EQ(std::find(before.begin(), before.end(), pid), before.end()) << pid;
    }
    const BridgeResult name = s.invoke("app.name");
    EXPECT_TRUE(name.ok) << name.error;
    EXPECT_EQ(name.value, "KOLMIR");
    EXPECT_EQ(s.invoke("orchestrator_pid").value, Json(orchestrator));
    EXPECT_TRUE(process_exists(orchestrator));
    EXPECT_FALSE(contains(s.orchestrator_report(), "sigterm"));
    const auto lines = s.shell_lines();
    EXPECT_EQ(count_prefix(lines, "web content process"), 1u) << Json(lines);
    EXPECT_TRUE(contains(lines, std::string(RELOAD_LINE) + " (reload 1 of 3 within 60 s)"))
        << Json(lines);
}

TEST_F(ShellTest, AFourthPageDeathWithinAMinuteShowsTheRestartMessageInstead) {
    ShellUnderTest& s = start(OrchestratorKind::STAND_IN);
    WebDriver& d = s.driver();
    // Each round waits for the page, so the next kill hits the new process. The rounds must also
    // stay quick: the limit counts reloads within 60 s, and slower deaths would not reach it.
    for (int death = 1; death <= 3; ++death) {
        const auto killed = kill_the_page(s);
        ASSERT_TRUE(page_shows_by(d, APP_PAGE_SHOWN, killed + 3s)) << "after death " << death;
        std::cout << "[figure] death " << death << " -> app page back: " << since(killed) << "\n";
    }

    const auto fourth = kill_the_page(s);
    const std::string message_shown =
        "const p = document.getElementById('restart-message');"
        "return p !== null && document.readyState === 'complete';";
    ASSERT_TRUE(page_shows_by(d, message_shown, fourth + 3s));
    std::cout << "[figure] death 4 -> restart message: " << since(fourth) << "\n";
    EXPECT_EQ(d.execute("return document.body.innerText.trim();"), RESTART_MESSAGE);
    EXPECT_NE(d.execute("return location.href;"), "app://localhost/index.html");
    // The bridge is injected into every page, but the message page holds none of the app
    // page's grants.
    const BridgeResult refused = s.invoke("app.name");
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.error, "Command app.name not allowed by ACL");
    fs::create_directories(output_dir());
    std::ofstream(output_dir() / "restart-message.png", std::ios::binary) << d.screenshot_png();

    // It stays: no reload follows, and a later death shows the message again, not the page.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(d.execute("return document.body.innerText.trim();"), RESTART_MESSAGE);
    const auto fifth = kill_the_page(s);
    EXPECT_TRUE(page_shows_by(d, message_shown, fifth + 3s));
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(d.execute("return document.body.innerText.trim();"), RESTART_MESSAGE);
    const auto lines = s.shell_lines();
    // Deaths one to three each caused a reload; the fourth and fifth must not add to this count.
    EXPECT_EQ(count_prefix(lines, RELOAD_LINE), 3u) << Json(lines);
    EXPECT_TRUE(contains(lines, "web content process crashed after 3 reloads within 60 s; "
                                "showing the restart message"))
        << Json(lines);
    // Three reload lines and two for the restart message, one line per death.
    EXPECT_EQ(count_prefix(lines, "web content process"), 5u) << Json(lines);

    // Quitting, as the message asks, still runs the exit sequence.
    s.press_keys({"Control_L", "q"});
    EXPECT_EQ(s.wait_for_exit(10s), 0);
    EXPECT_EQ(count_prefix(s.shell_lines(), "killing orchestrator pid"), 1u);
    EXPECT_TRUE(contains(s.orchestrator_report(), "sigterm"));
}

}  // namespace
}  // namespace kolmir::shell::xvfb

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Has to come before the tests start any process, or an orphan could pass to another reaper.
    kolmir::shell::xvfb::become_subreaper();
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // Kept in a variable so that leftover children are killed and curl is shut down before the
    // result becomes the exit status.
    const int result = RUN_ALL_TESTS();
    kolmir::shell::xvfb::kill_all_children();
    curl_global_cleanup();
    return result;
}
