// The whole application in its real window: kolmir-desktop with the real orchestrator of the
// build in its staged layout, under Xvfb, driven through WebKitWebDriver, against the stand-ins
// of the run command (E2eStack). The page talks to 127.0.0.1:8770, so these tests hold that port
// (ctest RESOURCE_LOCK port8770) and never run beside each other or the page's browser tests.
// Screenshots of every screen go to KOLMIR_TEST_OUTPUT_DIR.

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <thread>

#include "app_page.h"
#include "e2e_stack.h"
#include "transcript_buffer.h"

namespace kolmir::shell::e2e {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* DEMO_EMAIL = kolmir::testing::BackendStandIn::DEMO_EMAIL;
constexpr const char* DEMO_PASSWORD = kolmir::testing::BackendStandIn::DEMO_PASSWORD;
constexpr const char* TAKEOVER = "[role=dialog][aria-label='Setup & Health Engineer']";
constexpr const char* SETTINGS = "[role=dialog][aria-label=Settings]";
constexpr const char* ENTITY_SELECT = "select[aria-label=Entity]";
// The first of dev/backend/demo-entities.json, as the drop-down shows it.
constexpr const char* DEMO_ENTITY = "Checkout Experience \xC2\xB7 feature";

fs::path output_dir() {
    const char* dir = std::getenv("KOLMIR_TEST_OUTPUT_DIR");
    return dir != nullptr ? fs::path(dir) : fs::path("test-output/e2e");
}

void figure(const std::string& what, Clock::time_point since) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since);
    std::cout << "[figure] " << what << ": " << ms.count() << " ms\n";
}

// Every stand-in on, the Mac ready and the speech key configured: a call can run.
StackOptions full_stack() {
    return {.key_configured = true, .speech = true, .audio = true, .mac = MacSetup::READY};
}

class AppTest : public ::testing::Test {
  protected:
    // Brings up the stand-ins, then the app with the real orchestrator, and its page.
    AppPage& start(const StackOptions& options, const std::string& shots) {
        stack_.emplace(options);
        shell_.emplace(fs::path(KOLMIR_TEST_ORCHESTRATOR), stack_->app_environment());
        shell_->start();
        page_.emplace(*shell_, output_dir() / shots);
        return *page_;
    }

    // The whole stack, signed in with the demo account, a call running on the demo entity and
    // the remote side's words already on the live transcript.
    AppPage& start_with_a_call(const std::string& shots) {
        AppPage& page = start(full_stack(), shots);
        page.wait_for_element("button", "Sign in");
        page.sign_in(DEMO_EMAIL, DEMO_PASSWORD);
        page.choose(ENTITY_SELECT, DEMO_ENTITY);
        page.start_call();
        page.wait_for_live_line(E2eStack::TEAM_WORDS, "team");
        return page;
    }

    // Presses End call and checks that the call reached the backend as one submission of the
    // notice's segment count, whose beginning is `shown` (the lines the page showed), in order and
    // nothing twice. Returns the notice.
    std::string end_call_expecting_stored(AppPage& page, const std::vector<std::string>& shown) {
        const std::string notice = page.end_call();
        const int segments = segments_in_notice(notice);
        const kolmir::Json held =
            stack_->backend().admin("GET", "/admin/submissions?segments=1").json();
        EXPECT_EQ(held["submissions"].size(), 1u) << held;
        if (held["submissions"].size() != 1)
            return notice;
        const kolmir::Json& stored = held["submissions"][0]["segments"];
        EXPECT_EQ(stored.size(), static_cast<std::size_t>(segments));
        EXPECT_LE(shown.size(), stored.size());
        for (std::size_t i = 0; i < shown.size() && i < stored.size(); ++i) {
            EXPECT_EQ(shown[i], stored[i]["speaker"].get<std::string>() + ": " +
                                    stored[i]["text"].get<std::string>())
                << "line " << i;
        }
        return notice;
    }

    void TearDown() override {
        if (HasFailure() && shell_) {
            if (page_) {
                try {
                    page_->screenshot("failure");
                } catch (const std::exception& e) {
                    std::cerr << "no screenshot of the failure: " << e.what() << "\n";
                }
            }
            std::cerr << "--- shell and orchestrator output ---\n"
                      << kolmir::testing::read_file(shell_->root() / "shell.log") << "\n";
        }
        page_.reset();
        shell_.reset();  // the app first: its orchestrator may still talk to the stand-ins
        stack_.reset();
    }

    std::optional<E2eStack> stack_;
    std::optional<xvfb::ShellUnderTest> shell_;
    std::optional<AppPage> page_;
};

// --- without a call ------------------------------------------------------------------------

TEST_F(AppTest, FirstRunShowsTheTakeoverUntilAKeyIsSavedAndRechecked) {
    AppPage& page = start({.key_configured = false}, "first-run");
    page.wait_for_element("button", "Sign in");
    page.sign_in(DEMO_EMAIL, DEMO_PASSWORD);

    page.wait_for_element(TAKEOVER);
    // The Mac is ready; only the key is missing.
    EXPECT_EQ(page.takeover_checks(), std::vector<std::string>{"Deepgram API key"});
    EXPECT_FALSE(page.enabled("button.big.start", "Start call"));
    page.screenshot("takeover");

    page.save_key_from_takeover(E2eStack::speech_key());
    // Saving does not refresh the panel: the user presses Re-check.
    EXPECT_TRUE(page.present(TAKEOVER));
    page.click(std::string(TAKEOVER) + " button", "Re-check");
    page.wait_until_gone(TAKEOVER);
    EXPECT_FALSE(page.present(".health-banner"));
    page.screenshot("after-recheck");

    // The key went where the orchestrator reads it at its next start.
    const std::string config =
        kolmir::testing::read_file(shell_->data_home() / "KOLMIR" / "config.json");
    EXPECT_NE(config.find(E2eStack::speech_key()), std::string::npos) << config;
}

TEST_F(AppTest, ASetupErrorBlocksStartCallUntilFixedAutomatically) {
    AppPage& page = start({.mac = MacSetup::NO_CALL_OUTPUT}, "setup-error");
    page.wait_for_element("button", "Sign in");
    page.sign_in(DEMO_EMAIL, DEMO_PASSWORD);

    page.wait_for_element(TAKEOVER);
    EXPECT_EQ(page.takeover_checks(),
              (std::vector<std::string>{"Multi-Output Device routing", "macOS system output"}));
    page.click(std::string(TAKEOVER) + " button", "Skip for now");
    page.wait_until_gone(TAKEOVER);

    page.choose(ENTITY_SELECT, DEMO_ENTITY);
    page.click("button.big.start", "Start call");
    page.wait_for_element(".capture .notice", "Fix the setup issues above before starting a call.");
    page.wait_for_element(TAKEOVER);
    page.screenshot("start-refused");

    page.click(std::string(TAKEOVER) + " .health-check.status-error button", "Fix automatically");
    // The fix refreshes the report: no error left, so the takeover gives way to the banner with
    // the remaining warning.
    page.wait_until_gone(TAKEOVER);
    page.wait_for_element(".health-banner");
    EXPECT_EQ(page.texts(".health-banner .health-check-title strong"),
              std::vector<std::string>{"macOS system output"});
    ASSERT_NE(kolmir::testing::device_named(stack_->mac().state(), "Call Output"), nullptr);
    page.click(".health-banner button", "Re-check");
    page.click(".health-banner .health-check button", "Fix automatically");
    page.wait_until_gone(".health-banner");
    EXPECT_TRUE(page.enabled("button.big.start", "Start call"));
    page.screenshot("fixed");

    std::vector<std::string> changes;
    for (const auto& e : stack_->mac().events()) {
        if (e.value("event", "") != "run") {
            changes.push_back(e.value("event", "") + " " + e.value("name", ""));
        }
    }
    EXPECT_EQ(changes, (std::vector<std::string>{"aggregate_created Call Output",
                                                 "default_output_set Call Output"}));
}

// The Linux desktop's Setup & Health in the real window: a missing microphone is an error with
// the user's remedy (nothing to fix automatically) until one is connected and Re-check runs.
TEST_F(AppTest, OnLinuxAMissingMicrophoneShowsItsRemedyUntilOneIsConnected) {
    AppPage& page = start({.linux_desktop = true, .microphone = false}, "linux-health");
    page.wait_for_element("button", "Sign in");
    page.sign_in(DEMO_EMAIL, DEMO_PASSWORD);

    page.wait_for_element(TAKEOVER);
    EXPECT_EQ(page.takeover_checks(), std::vector<std::string>{"Microphone"});
    page.wait_for_element(std::string(TAKEOVER) + " .health-remedy",
                          "Connect a microphone or headset, then Re-check.");
    EXPECT_FALSE(page.present(std::string(TAKEOVER) + " button", "Fix automatically"));
    EXPECT_FALSE(page.enabled("button.big.start", "Start call"));
    page.screenshot("no-microphone");

    stack_->sound_server().add_microphone("mic", "Desk Microphone", 660);
    stack_->sound_server().set_default_input("mic");
    page.click(std::string(TAKEOVER) + " button", "Re-check");
    page.wait_until_gone(TAKEOVER);
    EXPECT_FALSE(page.present(".health-banner"));
    page.choose(ENTITY_SELECT, DEMO_ENTITY);
    EXPECT_TRUE(page.enabled("button.big.start", "Start call"));
    page.screenshot("microphone-connected");
}

TEST_F(AppTest, SignsInWithTheDemoAccountAndCreatesAnEntityInTheDarkDesign) {
    AppPage& page = start({}, "main");
    page.wait_for_element("button", "Sign in");
    page.screenshot("sign-in");
    const auto signing_in = Clock::now();
    page.sign_in(DEMO_EMAIL, DEMO_PASSWORD);
    page.wait_for_element(ENTITY_SELECT + std::string(" option"), DEMO_ENTITY);
    figure("sign-in to main screen (entities listed)", signing_in);

    // Every check passes: no takeover, no banner, and the demo entities are offered.
    EXPECT_FALSE(page.present(TAKEOVER));
    EXPECT_FALSE(page.present(".health-banner"));
    EXPECT_EQ(page.text(".user .muted"), DEMO_EMAIL);
    EXPECT_TRUE(page.present(".card p.muted", "No transcripts captured yet."));
    EXPECT_FALSE(page.enabled("button.big.start", "Start call"));

    page.create_entity("Quarterly Review", "project");
    EXPECT_TRUE(page.enabled("button.big.start", "Start call"));
    page.screenshot("main");

    // Native controls follow the dark design: the drop-down and its open list are dark, not
    // the toolkit's white boxes (whose light text could not be read).
    EXPECT_LT(page.brightness_of(ENTITY_SELECT), 80.0);
    EXPECT_LT(page.screenshot_open_dropdown(ENTITY_SELECT, "main-dropdown-open"), 100.0);

    page.click(".user button", "Settings");
    page.wait_for_element(SETTINGS);
    EXPECT_LT(page.brightness_of("#deepgram-key"), 80.0);
    page.screenshot("settings");
    page.click(std::string(SETTINGS) + " button", "Close");
    page.wait_until_gone(SETTINGS);
}

// --- with a call -----------------------------------------------------------------------------

TEST_F(AppTest, MainRoadCapturesTranscribesStoresAndSyncs) {
    AppPage& page = start(full_stack(), "main-road");
    page.wait_for_element("button", "Sign in");
    page.sign_in(DEMO_EMAIL, DEMO_PASSWORD);
    page.create_entity("Quarterly Review", "project");
    const std::string entity_id = shell_->driver().execute(
        "return document.querySelector('select[aria-label=Entity]').value;");

    const auto starting = Clock::now();
    page.start_call();
    page.wait_for_live_line(E2eStack::TEAM_WORDS, "team");
    figure("Start call to the first live line with its key words", starting);
    page.wait_for_live_line(E2eStack::ME_WORDS, "me");
    page.screenshot("live-transcript");

    const auto ending = Clock::now();
    const std::string notice = page.end_call();
    const int segments = segments_in_notice(notice);
    EXPECT_EQ(notice, "Saved & synced " + std::to_string(segments) + " segments.");
    EXPECT_GT(segments, 0);
    page.wait_for(
        "const r = document.querySelector('.tbl tbody tr .pill');"
        "return r && r.textContent.trim() === 'synced';",
        "the row synced");
    figure("End call to synced", ending);
    page.screenshot("after-call");

    const auto rows = page.sync_table();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].status, "synced");
    EXPECT_EQ(rows[0].segments, std::to_string(segments));
    EXPECT_EQ(page.sync_badge(), "All synced");

    const kolmir::Json held =
        stack_->backend().admin("GET", "/admin/submissions?segments=1").json();
    ASSERT_EQ(held["submissions"].size(), 1u) << held;
    const kolmir::Json& submission = held["submissions"][0];
    EXPECT_EQ(submission["submission_id"], rows[0].server_id);
    EXPECT_EQ(submission["entity_id"], entity_id);
    EXPECT_EQ(submission["submitter"], DEMO_EMAIL);
    ASSERT_EQ(submission["segments"].size(), static_cast<std::size_t>(segments));
    std::string team_text;
    std::string me_text;
    for (const auto& s : submission["segments"]) {
        (s["speaker"] == "team" ? team_text : me_text) += " " + s["text"].get<std::string>();
    }
    EXPECT_NE(team_text.find("week"), std::string::npos) << team_text;
    EXPECT_NE(me_text.find("fox"), std::string::npos) << me_text;

    // The ended call is in the History card; opened, it shows the stored lines in order.
    page.click(".history-row");
    page.wait_for_element(".history-lines .line");
    const kolmir::Json lines = shell_->driver().execute(
        "const card = document.querySelector('[aria-label=\"Call transcript\"]');"
        "card.scrollIntoView({block: 'start'});"
        "return [...card.querySelectorAll('.history-lines .line')].map((l) =>"
        "  l.querySelector('.tag').textContent + ': ' + l.lastElementChild.textContent);");
    std::vector<std::string> stored;
    for (const auto& s : submission["segments"]) {
        stored.push_back(s["speaker"].get<std::string>() + ": " + s["text"].get<std::string>());
    }
    EXPECT_EQ(lines, kolmir::Json(stored));
    EXPECT_NE(page.text(".history-meta").find(std::to_string(segments) + " segments"),
              std::string::npos)
        << page.text(".history-meta");
    page.screenshot("history-call");

    // Save as Markdown… asks the shell's save dialog; a path typed there gets the call's
    // Markdown: its heading, then one item per line with its offset.
    page.click("button", "Save as Markdown\u2026");
    std::optional<xvfb::ScreenRect> dialog;
    const auto shown_by = Clock::now() + 20s;
    while (!(dialog = xvfb::top_level_rect("Save As")) && Clock::now() < shown_by) {
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(dialog.has_value()) << "no save dialog";
    // Keys go to the window under the pointer; the dialog takes a moment to draw its field.
    xvfb::move_pointer(dialog->x + dialog->width / 2, dialog->y + dialog->height / 2);
    std::this_thread::sleep_for(1s);
    const fs::path saved = shell_->root() / "history-call.md";
    xvfb::press_chord({"Control_L", "a"});
    xvfb::type_text(saved.string());
    xvfb::press_key("Return");
    page.wait_for_element(".history-actions span", "Saved.");
    const kolmir::Json items = shell_->driver().execute(
        "return [...document.querySelectorAll('.history-lines .line')].map((l) =>"
        "  '- [' + l.querySelector('.history-at').textContent + '] ' +"
        "  l.querySelector('.tag').textContent + ': ' + l.lastElementChild.textContent + '\\n');");
    std::string markdown = "# " + page.text("[aria-label=\"Call transcript\"] h3") + "\n\n";
    for (const auto& item : items) {
        markdown += item.get<std::string>();
    }
    EXPECT_EQ(kolmir::testing::read_file(saved), markdown);
    EXPECT_NE(markdown.find("- [0:0"), std::string::npos) << markdown;
}

TEST_F(AppTest, AnOutageQueuesTheTranscriptAndRetrySyncsItOnce) {
    AppPage& page = start_with_a_call("outage");

    stack_->backend().stop();
    const std::string notice = page.end_call();
    const int segments = segments_in_notice(notice);
    EXPECT_EQ(notice, "Saved " + std::to_string(segments) +
                          " segments locally \xE2\x80\x94 queued for sync.");
    page.wait_for_element(".sync-badge", "1 queued");
    ASSERT_EQ(page.sync_table().size(), 1u);
    EXPECT_EQ(page.sync_table()[0].status, "queued");
    EXPECT_EQ(page.sync_table()[0].server_id, "\xE2\x80\x94");
    page.screenshot("queued");

    stack_->backend().start();
    page.retry_sync();
    page.wait_for_element(".sync-badge", "All synced");
    page.wait_for(
        "const r = document.querySelector('.tbl tbody tr .pill');"
        "return r && r.textContent.trim() === 'synced';",
        "the row synced");
    page.screenshot("synced-after-retry");

    const kolmir::Json submissions = stack_->backend().submissions();
    ASSERT_EQ(submissions.size(), 1u) << submissions;
    EXPECT_EQ(submissions[0]["segments"], segments);
    EXPECT_EQ(submissions[0]["times_seen"], 1) << submissions;
}

TEST_F(AppTest, TheCallGoesOnThroughASpeechDropAndAPageStreamCut) {
    AppPage& page = start(full_stack(), "recovery");
    page.wait_for_element("button", "Sign in");
    page.sign_in(DEMO_EMAIL, DEMO_PASSWORD);
    page.choose(ENTITY_SELECT, DEMO_ENTITY);
    // Counts the openings of the page's own event stream (it is made at Start call).
    shell_->driver().execute(
        "window.__streamOpens = 0;"
        "const Base = window.EventSource;"
        "window.EventSource = class extends Base {"
        "  constructor(...a) { super(...a);"
        "    this.addEventListener('open', () => { window.__streamOpens += 1; }); } };");
    page.start_call();
    page.wait_for_live_line(E2eStack::TEAM_WORDS, "team");

    // The speech service drops the connection: the session reconnects and the same transcript
    // grows on (the lines so far stay).
    const std::size_t before_drop = page.live_lines().size();
    ASSERT_EQ(stack_->speech().admin("POST", "/admin/drop", "{}").status, 200u);
    page.wait_for("return document.querySelectorAll('.transcript .line').length >= args[0] + 2;",
                  "new lines after the speech service came back", 90s, Json::array({before_drop}));
    std::size_t accepted = 0;
    const kolmir::Json log = stack_->speech().connections();  // (a temporary would die first)
    for (const auto& c : log["connections"]) {
        accepted += c.value("handshake", "") == "accepted" ? 1 : 0;
    }
    EXPECT_GE(accepted, 2u);

    // The page's own stream is cut: it reopens, the orchestrator replays the finals so far, and
    // the page shows each of them once.
    const std::size_t before_cut = page.live_lines().size();
    page.cut_page_connections();
    page.wait_for("return window.__streamOpens >= 2;", "the page's stream to reopen", 30s);
    page.wait_for("return document.querySelectorAll('.transcript .line').length > args[0];",
                  "a new line after the stream reopened", 60s, Json::array({before_cut}));
    const std::vector<std::string> shown = page.live_lines();
    page.screenshot("after-recovery");

    end_call_expecting_stored(page, shown);
}

// The page's web content process killed during a call (a crash, the out-of-memory killer): the
// window loads the page again, which takes the running call up from the orchestrator (End call, the
// finals so far each once, the meters), and the call ends, stores and syncs as usual.
TEST_F(AppTest, ACallIsBackOnScreenWithinThreeSecondsOfThePagesProcessDying) {
    AppPage& page = start_with_a_call("web-crash");
    page.wait_for_live_line(E2eStack::ME_WORDS, "me");
    const std::vector<std::string> before = page.live_lines();

    ASSERT_FALSE(shell_->kill_web_processes().empty()) << "no web content process below the shell";
    const auto killed = Clock::now();
    page.resume_after_page_crash();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::max(killed + 3s - Clock::now(), Clock::duration::zero()));
    page.wait_for_element("button.big.stop", "End call", left);
    figure("web content process killed -> the call back on screen (End call)", killed);

    // The finals so far, replayed to the new page, each once and in order; then more of the call.
    page.wait_for("return document.querySelectorAll('.transcript .line').length > args[0];",
                  "the lines so far and a new one", 60s, Json::array({before.size()}));
    const std::vector<std::string> after = page.live_lines();
    ASSERT_GT(after.size(), before.size());
    EXPECT_EQ(std::vector<std::string>(after.begin(), after.begin() + before.size()), before);
    const std::string team_meter = "[role=meter][aria-label='team level']";
    page.wait_for(
        "const m = document.querySelector(args[0]);"
        "const v = m && m.getAttribute('aria-valuenow');"
        "return v !== null && Number(v) > -90 ? v : null;",
        "the team meter above -90 dBFS", 10s, Json::array({team_meter}));
    EXPECT_TRUE(page.present("[role=meter][aria-label='me level']"));
    page.screenshot("after-web-crash");
    EXPECT_EQ(page.sync_table().size(), 0u);  // the call was neither ended nor stored meanwhile

    const auto lines = shell_->shell_lines();
    EXPECT_TRUE(std::find(lines.begin(), lines.end(),
                          "web content process crashed; reloading app://localhost/index.html "
                          "(reload 1 of 3 within 60 s)") != lines.end());

    const std::vector<std::string> shown = page.live_lines();
    const std::string notice = end_call_expecting_stored(page, shown);
    EXPECT_EQ(notice,
              "Saved & synced " + std::to_string(segments_in_notice(notice)) + " segments.");
}

TEST_F(AppTest, QuitDuringACallStoresTheTranscriptAndSyncsItAtTheNextStart) {
    start_with_a_call("quit-during-call");

    // Sync refused while the app quits, so what reaches the backend is the next start's doing.
    stack_->backend().add_fault(
        {{"path", "/ingest"}, {"kind", "status"}, {"status", 503}, {"count", 100}});
    page_.reset();
    shell_->shell().signal(SIGTERM);
    ASSERT_EQ(shell_->wait_for_exit(15s), 0);
    stack_->backend().reset();  // the faults go; the backend answers again

    shell_->start();  // the next start of the app, on the same files
    page_.emplace(*shell_, output_dir() / "quit-during-call");
    AppPage& again = *page_;
    // Signed in still; the page shows the sign-in screen only when it asked before the
    // orchestrator listened.
    const Json first_screen = again.wait_for(
        "return find('button', 'Sign out') ? 'main' : find('button', 'Sign in') ? 'sign-in' : "
        "null;",
        "the main screen or the sign-in screen");
    if (first_screen == "sign-in") {
        again.sign_in(DEMO_EMAIL, DEMO_PASSWORD);
    }
    // The stored call, synced by the start-up pass.
    again.wait_for(
        "const r = document.querySelector('.tbl tbody tr .pill');"
        "return r && r.textContent.trim() === 'synced';",
        "the stored call synced after the restart", 30s);
    again.screenshot("after-restart");
    const kolmir::Json submissions = stack_->backend().submissions();
    ASSERT_EQ(submissions.size(), 1u) << submissions;
    EXPECT_GT(submissions[0]["segments"].get<int>(), 0);
}

// The app killed outright during a call (a crash, SIGKILL): the orchestrator notices its lifeline's
// end, stores the call without uploading it and exits 0 within a few seconds, instead of going on
// recording with no window.
TEST_F(AppTest, AnAppKilledDuringACallLeavesTheCallStoredThroughTheLifeline) {
    start_with_a_call("app-killed-during-call");

    pid_t orchestrator = 0;
    static const std::string PREFIX = "orchestrator spawned with pid ";
    for (const auto& line : shell_->shell_lines()) {
        if (line.starts_with(PREFIX))
            orchestrator = static_cast<pid_t>(std::stol(line.substr(PREFIX.size())));
    }
    ASSERT_GT(orchestrator, 0);

    page_.reset();
    const auto killed = Clock::now();
    shell_->shell().signal(SIGKILL);
    EXPECT_EQ(shell_->wait_for_exit(10s), 128 + SIGKILL);
    // The orphan is this test's child now (subreaper): it must end by itself, cleanly.
    int status = -1;
    ASSERT_TRUE(kolmir::testing::eventually(
        [&] { return ::waitpid(orchestrator, &status, WNOHANG) == orchestrator; }, 10s))
        << "the orchestrator went on without its app";
    figure("app killed -> orchestrator exited", killed);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    // The call is in the queue with what was said, waiting for the next start's sync.
    TranscriptBuffer buffer(shell_->data_home() / "KOLMIR" / "buffer.db");
    const auto rows = buffer.all();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].status, "queued");
    const std::string stored = rows[0].segments.dump();
    EXPECT_NE(stored.find("\"team\""), std::string::npos) << stored;
    EXPECT_TRUE(buffer.journaled_calls().empty());
    EXPECT_TRUE(stack_->backend().submissions().empty());
}

}  // namespace
}  // namespace kolmir::shell::e2e

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    kolmir::shell::xvfb::become_subreaper();
    curl_global_init(CURL_GLOBAL_DEFAULT);
    const int result = RUN_ALL_TESTS();
    kolmir::shell::xvfb::kill_all_children();
    curl_global_cleanup();
    return result;
}
