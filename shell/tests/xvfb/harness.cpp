/*
 * Runs the built shell in a staged directory tree and drives it from outside. ShellUnderTest lays
 * out the files, starts the shell and a WebKitWebDriver as Process objects, and talks to the page
 * through WebDriver, an HTTP client on loopback. What the shell, the orchestrator and the link
 * handler do is read back from files under the same root. Free functions look at the X display and
 * send it synthetic input, each over a connection of its own or through GDK. Call start() before
 * anything that needs the driver, and become_subreaper() if orphaned grandchildren are to be found
 * and cleaned up.
 */
#include "harness.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <gdk/gdk.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

// POSIX leaves this declaration to the program. Process uses it as the base of a child's
// environment.
extern char** environ;

namespace kolmir::shell::xvfb {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Makes orphaned descendants become children of this process instead of init's. Without it,
// kill_all_children() cannot see a process whose own parent has already ended.
void become_subreaper() {
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
        throw std::runtime_error(std::string("PR_SET_CHILD_SUBREAPER: ") + std::strerror(errno));
    }
}

// Scans /proc for processes whose parent is the given pid. The result is a snapshot: processes may
// start or end during the scan, and an unreadable /proc gives an empty list.
std::vector<pid_t> children_of(pid_t parent) {
    std::vector<pid_t> out;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) {
        return out;
    }
    while (dirent* e = ::readdir(proc)) {
        // Entries that are not processes, such as "self" or "meminfo", convert to 0 and are
        // skipped.
        const pid_t pid = static_cast<pid_t>(std::strtol(e->d_name, nullptr, 10));
        if (pid <= 0) {
            continue;
        }
        std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // The second field of stat is the program name in parentheses, which may itself hold
        // spaces or parentheses, so parsing starts after the last one. "42 (a) b) S 7 ..." leaves
        // " S 7 ...", which gives state S and parent 7.
        const auto close = text.rfind(')');
        // The process ended between the directory read and the open, so there is no text to parse.
        if (close == std::string::npos) {
            continue;
        }
        std::istringstream rest(text.substr(close + 1));
        std::string state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent) {
            out.push_back(pid);
        }
    }
    ::closedir(proc);
    return out;
}

// Walks the process tree breadth first, using the result as its own queue: each pid found is later
// searched for children, until none add any.
std::vector<pid_t> descendants_of(pid_t ancestor) {
    std::vector<pid_t> out = children_of(ancestor);
    // Indexed on purpose: push_back may move the vector's storage, which would invalidate an
    // iterator.
    for (std::size_t i = 0; i < out.size(); ++i) {
        for (pid_t grandchild : children_of(out[i])) {
            out.push_back(grandchild);
        }
    }
    return out;
}

// Kills and reaps in rounds until no child is left, for at most 10 s. When a child dies, its own
// children are handed to this process if it is a subreaper, so they turn up only in a later round.
// waitpid(-1) also takes the status of children owned by a Process, so destroy those objects
// first.
void kill_all_children() {
    const auto deadline = Clock::now() + 10s;
    while (Clock::now() < deadline) {
        for (pid_t pid : children_of(::getpid())) {
            ::kill(pid, SIGKILL);
        }
        // Reaps whatever has ended so far without blocking. ECHILD means that there are no
        // children at all, while 0 means that some are still running.
        for (;;) {
            const pid_t r = ::waitpid(-1, nullptr, WNOHANG);
            if (r > 0) {
                continue;
            }
            if (r < 0 && errno == ECHILD) {
                return;  // nothing left
            }
            break;  // children remain that have not ended yet
        }
        std::this_thread::sleep_for(20ms);
    }
}

bool process_exists(pid_t pid) {
    // Signal 0 delivers nothing and only tests the pid. EPERM also means that the process exists,
    // but belongs to someone else. A process that has ended and is not yet reaped still counts as
    // existing.
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

// Spawns the program with this process's environment overlaid by env, stdin from /dev/null, and
// stdout and stderr appended to log. When spawning fails it throws, and as the destructor of a
// half-built object does not run, nothing is killed.
Process::Process(const std::vector<std::string>& argv,
                 const std::map<std::string, std::string>& env, const fs::path& log,
                 const fs::path& cwd) {
    std::map<std::string, std::string> merged;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const auto eq = entry.find('=');
        if (eq != std::string::npos) {
            merged[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
    }
    for (const auto& [k, v] : env) {
        merged[k] = v;
    }
    std::vector<std::string> env_strings;
    for (const auto& [k, v] : merged) {
        env_strings.push_back(k + "=" + v);
    }
    // envp and argp hold pointers into env_strings and args, so those vectors must not change
    // between here and the spawn. Both pointer lists end with the null that exec requires.
    std::vector<char*> envp;
    for (auto& s : env_strings) {
        envp.push_back(s.data());
    }
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (auto& a : args) {
        argp.push_back(a.data());
    }
    argp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The file actions run in the child in the order they are added. The log is opened before the
    // change of directory, so a relative log path is taken from this process's directory, not from
    // cwd.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // O_APPEND keeps the output of earlier launches. start() relies on this when it reads the log
    // from a remembered offset.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    // Comes after the open above, so that stderr shares the log file rather than the stdout
    // inherited from this process.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    // Looks argv[0] up in PATH if it has no slash, which is how a bare "WebKitWebDriver" is found.
    // Errors come back as the return value, not in errno.
    const int rc = ::posix_spawnp(&pid_, argp[0], &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
    }
}

Process::~Process() {
    // An unset status_ means that the child has not been reaped, so the pid still belongs to it.
    // Killing before the blocking waitpid keeps the destructor from waiting for a program that
    // would not end by itself.
    if (!status_) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
}

void Process::signal(int sig) const {
    // Once the child is reaped, the kernel may give its pid to another process, so no signal is
    // sent after that.
    if (!status_) {
        ::kill(pid_, sig);
    }
}

// Polls until the child ends or the timeout passes, and returns the raw waitpid status, to be read
// with WIFEXITED and its relatives. The status is kept, so later calls return it at once. An empty
// result means that the child had not been reaped in time; a timeout of 0 checks once.
std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!status_) {
        int status = 0;
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            status_ = status;
            break;
        }
        if (Clock::now() >= deadline) {
            break;
        }
        std::this_thread::sleep_for(10ms);
    }
    return status_;
}

// --- WebDriver ----------------------------------------------------------------------------------

namespace {

// libcurl may call this several times for one response, so the pieces are appended. Returning
// anything but the full byte count would make curl abort the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

// The key fixed by the WebDriver standard for element references. find_css() reads the reference
// from it, and click_with_key() sends it back as a pointer origin.
constexpr const char* ELEMENT_KEY = "element-6066-11e4-a52e-4f735466cecf";

}  // namespace

WebDriver::WebDriver(int port) : port_(port) {}

WebDriver::~WebDriver() = default;

// Sends one request and returns an object with "status" and "value" instead of throwing on a
// failed request. A transport failure such as a refused connection or a timeout gives status 0 and
// curl's message, which lets the polling methods simply try again. An HTTP answer of 200 with
// {"value": 5} gives status 200 and value 5.
Json WebDriver::command(const std::string& method, const std::string& path, const Json& body,
                        long timeout_ms) {
    CURL* curl = curl_easy_init();
    const std::string url = "http://127.0.0.1:" + std::to_string(port_) + path;
    std::string response;
    const std::string payload = body.is_null() ? std::string() : body.dump();
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // Bypasses any proxy named in the environment, which could not reach this machine's loopback
    // port.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout_ms);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response);
    if (method != "GET" && method != "DELETE") {
        // curl does not copy this buffer, so payload has to live until the transfer is done.
        // Setting it for a GET or DELETE would attach a body, hence the condition. A null body on
        // a POST is sent as an empty one.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload.c_str());
    }
    const CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    if (rc != CURLE_OK) {
        return Json{{"status", 0}, {"value", curl_easy_strerror(rc)}};
    }
    // The false turns off parse exceptions: a response that is not JSON becomes a discarded value
    // and is returned as it is.
    const Json parsed = Json::parse(response, nullptr, false);
    return Json{
        {"status", status},
        {"value", parsed.is_object() && parsed.contains("value") ? parsed["value"] : parsed}};
}

// Like command(), but any status other than 200 throws with the full answer in the message, and
// only the value is returned.
Json WebDriver::checked(const std::string& method, const std::string& path, const Json& body,
                        long timeout_ms) {
    const Json answer = command(method, path, body, timeout_ms);
    if (answer["status"] != 200) {
        throw std::runtime_error(method + " " + path + " failed: " + answer.dump());
    }
    return answer["value"];
}

void WebDriver::wait_until_up(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    // Before the driver listens, the connection is refused and the status is 0. One probe may take
    // a second, so the wait can overrun the timeout by about that much.
    while (command("GET", "/status", nullptr, 1000)["status"] != 200) {
        if (Clock::now() >= deadline) {
            throw std::runtime_error("WebKitWebDriver did not come up");
        }
        std::this_thread::sleep_for(20ms);
    }
}

// Repeats the request until the driver grants a session, since it can be up before the shell is
// ready to be automated. The id is stored in session_ and becomes part of the path of the later
// commands.
void WebDriver::start_session(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    const Json body{{"capabilities", {{"alwaysMatch", Json::object()}}}};
    for (;;) {
        const Json answer = command("POST", "/session", body, 10000);
        if (answer["status"] == 200 && answer["value"].contains("sessionId")) {
            session_ = answer["value"]["sessionId"];
            return;
        }
        if (Clock::now() >= deadline) {
            throw std::runtime_error("no WebDriver session: " + answer.dump());
        }
        std::this_thread::sleep_for(50ms);
    }
}

void WebDriver::end_session() {
    if (!session_.empty()) {
        // Uses command() so that a driver that is already gone does not throw. The id is forgotten
        // either way, which makes a second call do nothing.
        command("DELETE", "/session/" + session_, nullptr, 5000);
        session_.clear();
    }
}

Json WebDriver::execute(const std::string& script, const Json& args) {
    return checked("POST", "/session/" + session_ + "/execute/sync",
                   {{"script", script}, {"args", args}});
}

// The wait limits the HTTP request, while set_script_timeout() sets the driver's own limit for the
// script. If the wait is the shorter one, the request is cut off first and checked() throws with
// status 0.
Json WebDriver::execute_async(const std::string& script, const Json& args,
                              std::chrono::milliseconds wait) {
    return checked("POST", "/session/" + session_ + "/execute/async",
                   {{"script", script}, {"args", args}}, static_cast<long>(wait.count()));
}

void WebDriver::set_script_timeout(std::chrono::milliseconds timeout) {
    checked("POST", "/session/" + session_ + "/timeouts",
            {{"script", static_cast<long>(timeout.count())}});
    // Remembered only after the driver accepted it, so that resume_after_page_crash() can apply it
    // to the new session, which starts with the default.
    script_timeout_ = timeout;
}

void WebDriver::resume_after_page_crash(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    // A new session is refused while the old one lasts, and the old one lasts until the driver
    // has heard of the crash: wait for that first, or the next command would go to a session
    // about to be deleted.
    while (!session_.empty()) {
        const Json answer = command("GET", "/session/" + session_ + "/url", nullptr, 5000);
        // Only this error proves that the driver dropped the session. Other failures, including a
        // timed-out request with status 0, lead to another try.
        if (answer["status"] == 404 && answer["value"].is_object() &&
            answer["value"].value("error", "") == "invalid session id") {
            session_.clear();
            break;
        }
        if (Clock::now() >= deadline) {
            throw std::runtime_error("the WebDriver session outlived the page's crash: " +
                                     answer.dump());
        }
        std::this_thread::sleep_for(20ms);
    }
    // Passes on the time that is left, but at least 1 s. With a timeout of 5 s and a crash noticed
    // after 4.5 s, the new session gets 1 s, not 0.5 s.
    start_session(std::chrono::duration_cast<std::chrono::milliseconds>(
        std::max(deadline - Clock::now(), Clock::duration(1s))));
    if (script_timeout_) {
        set_script_timeout(*script_timeout_);
    }
}

void WebDriver::navigate(const std::string& url) {
    checked("POST", "/session/" + session_ + "/url", {{"url", url}});
}

void WebDriver::send_keys(const std::string& element, const std::string& text) {
    checked("POST", "/session/" + session_ + "/element/" + element + "/value", {{"text", text}});
}

void WebDriver::clear(const std::string& element) {
    checked("POST", "/session/" + session_ + "/element/" + element + "/clear", Json::object());
}

namespace {

// Collects 6 bits per character and emits a byte whenever 8 or more are waiting. "TWE=" carries
// 19, 22 and 4: after W there are 12 bits, which give 'M' and leave 4, and after E there are 10,
// which give 'a' and leave 2 that are dropped.
std::string base64_decode(const std::string& text) {
    static const std::string ALPHABET =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned buffer = 0;
    int bits = 0;
    for (char c : text) {
        const auto at = ALPHABET.find(c);
        if (at == std::string::npos) {
            continue;  // padding and line breaks
        }
        // Old bits fall off the top of the buffer during long input. That does not matter, because
        // at most the lowest 12 bits are read.
        buffer = (buffer << 6) | static_cast<unsigned>(at);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
        }
    }
    return out;
}

}  // namespace

std::string WebDriver::screenshot_png() {
    return base64_decode(checked("GET", "/session/" + session_ + "/screenshot"));
}

Json WebDriver::window_rect() {
    return checked("GET", "/session/" + session_ + "/window/rect");
}

Json WebDriver::set_window_rect(int width, int height) {
    return checked("POST", "/session/" + session_ + "/window/rect",
                   {{"width", width}, {"height", height}});
}

std::string WebDriver::find_css(const std::string& selector) {
    const Json v = checked("POST", "/session/" + session_ + "/element",
                           {{"using", "css selector"}, {"value", selector}});
    // at() throws if the answer holds no element reference, so an empty id never reaches a later
    // path.
    return v.at(ELEMENT_KEY);
}

void WebDriver::click(const std::string& element) {
    checked("POST", "/session/" + session_ + "/element/" + element + "/click", Json::object());
}

// Ignores the answer and leaves session_ as it is, so closing a window that is already gone does
// not throw.
void WebDriver::close_window() {
    command("DELETE", "/session/" + session_ + "/window", nullptr, 5000);
}

// Clicks an element while a key is held, for example Control. The two action lists run in step,
// one entry of each per tick: key down, pointer move, button down, button up, key up. The pauses
// fill the ticks in which the other device acts, so adding an entry to one list needs a matching
// one in the other.
void WebDriver::click_with_key(const std::string& element, const std::string& key) {
    const Json pause{{"type", "pause"}, {"duration", 0}};
    const Json keys{{"type", "key"},
                    {"id", "keyboard"},
                    {"actions", Json::array({{{"type", "keyDown"}, {"value", key}},
                                             pause,
                                             pause,
                                             pause,
                                             {{"type", "keyUp"}, {"value", key}}})}};
    const Json mouse{
        {"type", "pointer"},
        {"id", "mouse"},
        {"parameters", {{"pointerType", "mouse"}}},
        {"actions",
         Json::array(
             {pause,
              {{"type", "pointerMove"}, {"origin", {{ELEMENT_KEY, element}}}, {"x", 0}, {"y", 0}},
              {{"type", "pointerDown"}, {"button", 0}},
              {{"type", "pointerUp"}, {"button", 0}},
              pause})}};
    checked("POST", "/session/" + session_ + "/actions", {{"actions", Json::array({keys, mouse})}});
    // Releases anything the driver still regards as pressed and resets its input state, so nothing
    // carries over into the next actions.
    checked("DELETE", "/session/" + session_ + "/actions");
}

// Binds to port 0 so that the kernel picks a free port, then reads the choice back. The socket is
// closed before returning, so the port is not reserved; start() deals with losing it to someone
// else.
int free_loopback_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        throw std::runtime_error("no free loopback port");
    }
    ::close(fd);
    return ntohs(addr.sin_port);
}

// --- the shell under test -----------------------------------------------------------------------

ShellUnderTest::ShellUnderTest(OrchestratorKind kind) : kind_(kind) {
    stage();
}

// Stages the given program as the orchestrator. env is kept in extra_env_ and applied over the
// harness's own variables by environment().
ShellUnderTest::ShellUnderTest(const fs::path& orchestrator, std::map<std::string, std::string> env)
    : kind_(OrchestratorKind::PROGRAM), program_(orchestrator), extra_env_(std::move(env)) {
    stage();
}

fs::path ShellUnderTest::data_home() const {
    return root() / "home" / "data";
}

// Builds the tree that the shell runs in: the binary in stage/bin, the orchestrator below
// stage/share, a working directory and a desktop configuration. It runs once per object, and
// copy_file would throw if the target already existed.
void ShellUnderTest::stage() {
    const fs::path stage = root() / "stage";
    fs::create_directories(stage / "bin");
    fs::create_directories(stage / "share" / "kolmir");
    fs::copy_file(KOLMIR_TEST_SHELL_BINARY, stage / "bin" / "kolmir-desktop");
    fs::permissions(stage / "bin" / "kolmir-desktop", fs::perms::owner_all);
    switch (kind_) {
        case OrchestratorKind::PROGRAM:
            fs::create_directories(orchestrator_path().parent_path());
            fs::copy_file(program_, orchestrator_path());
            fs::permissions(orchestrator_path(), fs::perms::owner_all);
            break;
        case OrchestratorKind::STAND_IN:
        // Both kinds use the same binary. The difference is made at launch, by
        // KOLMIR_STANDIN_IGNORE_TERM in environment().
        case OrchestratorKind::IGNORES_SIGTERM:
            fs::create_directories(orchestrator_path().parent_path());
            fs::copy_file(KOLMIR_TEST_STANDIN, orchestrator_path());
            fs::permissions(orchestrator_path(), fs::perms::owner_all);
            break;
        case OrchestratorKind::NOT_EXECUTABLE:
            // Written without the EXECUTABLE argument that the recorder script below gets, so the
            // file is there but is not marked as a program.
            dir_.write("stage/share/kolmir/orchestrator/orchestrator", "#!/bin/sh\nexit 0\n");
            break;
        case OrchestratorKind::ABSENT:
            break;
    }
    fs::create_directories(cwd());

    // The desktop's default handler for links and folders records what it is given.
    const fs::path recorder =
        dir_.write("record-url.sh",
                   "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + (root() / "opened").string() + "'\n",
                   testing::EXECUTABLE);
    // The entry and the mimeapps.list below lie where environment() points XDG_DATA_HOME and
    // XDG_CONFIG_HOME. The types are listed in both files, so a new type has to be added to each.
    dir_.write("home/data/applications/kolmir-test-recorder.desktop",
               "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + recorder.string() +
                   " %u\nNoDisplay=true\nMimeType=x-scheme-handler/http;x-scheme-handler/https;"
                   "x-scheme-handler/mailto;x-scheme-handler/tel;inode/directory;\n");
    std::string defaults = "[Default Applications]\n";
    for (const char* type :
         {"x-scheme-handler/http", "x-scheme-handler/https", "x-scheme-handler/mailto",
          "x-scheme-handler/tel", "inode/directory"}) {
        defaults += std::string(type) + "=kolmir-test-recorder.desktop\n";
    }
    dir_.write("home/config/mimeapps.list", defaults);
}

// The shell goes first, then the driver with up to 3 s to end by itself, after which reset() kills
// it. The sweep for leftover children has to be last, because it reaps any child and would take
// the status that the Process objects wait for.
ShellUnderTest::~ShellUnderTest() {
    shell_.reset();  // killed if a test left it running
    driver_.reset();
    if (driver_process_) {
        driver_process_->signal(SIGTERM);
        driver_process_->wait(3s);
        driver_process_.reset();
    }
    kill_all_children();
}

fs::path ShellUnderTest::orchestrator_path() const {
    return root() / "stage" / "share" / "kolmir" / "orchestrator" / "orchestrator";
}

// The space in the name makes a path that is split on blanks show up as a failure.
fs::path ShellUnderTest::cwd() const {
    return root() / "work dir";
}

std::string ShellUnderTest::environment_mark() const {
    return "inherited \xE2\x80\x94 as is";
}

// Returns only what the harness sets; Process lays it over the inherited environment. Home,
// configuration and cache lie under the root, which keeps the user's own settings out of the test.
std::map<std::string, std::string> ShellUnderTest::environment() const {
    const fs::path home = root() / "home";
    std::map<std::string, std::string> env{
        {"HOME", home.string()},
        {"XDG_DATA_HOME", (home / "data").string()},
        {"XDG_CONFIG_HOME", (home / "config").string()},
        {"XDG_CACHE_HOME", (home / "cache").string()},
        // No session bus: nothing may be started on one, and the file manager is absent.
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (root() / "no-bus").string()},
        {"NO_AT_BRIDGE", "1"},
        {"KOLMIR_STANDIN_REPORT", (root() / "report").string()},
        {"KOLMIR_STANDIN_MARK", environment_mark()},
        {"KOLMIR_STANDIN_IGNORE_TERM", kind_ == OrchestratorKind::IGNORES_SIGTERM ? "1" : "0"},
#ifdef __SANITIZE_ADDRESS__
        // GTK, fontconfig and WebKit keep global allocations until exit, so a sanitized shell
        // would always end with a leak report and status 1. Unit tests keep leak checking.
        {"ASAN_OPTIONS", "detect_leaks=0"},
#endif
    };
    // Applied last, so a value given to the constructor wins over the defaults above.
    for (const auto& [name, value] : extra_env_) {
        env[name] = value;
    }
    return env;
}

// Starts the shell without --automation and without a driver, so methods that go through driver_
// cannot be used on it. Values in env win over those from environment(). The new process is
// spawned before the old Process in shell_ is destroyed, so wait for the earlier shell to exit
// first.
void ShellUnderTest::start_plain(const std::map<std::string, std::string>& env) {
    std::map<std::string, std::string> shell_env = environment();
    for (const auto& [name, value] : env) {
        shell_env[name] = value;
    }
    // Taken before the spawn, so anything the shell writes carries a later time. It uses the
    // system clock, unlike the steady clock of the deadlines, so it can be compared with
    // wall-clock times.
    launched_at_ = std::chrono::system_clock::now();
    shell_ = std::make_unique<Process>(
        std::vector<std::string>{(root() / "stage" / "bin" / "kolmir-desktop").string()}, shell_env,
        root() / "shell.log", cwd());
}

// Starts the shell with --automation and a driver connected to its inspector port, then waits
// until the page has loaded. A launch that loses a port is repeated, at most three times in all.
// When it throws, the processes remain in the members and are ended by the destructor.
void ShellUnderTest::start() {
    // Started again after the shell ended (the next start of the app): a new driver too.
    if (driver_) {
        driver_->end_session();
        driver_.reset();
    }
    if (driver_process_) {
        driver_process_->signal(SIGTERM);
        driver_process_->wait(3s);
        driver_process_.reset();
    }
    const std::map<std::string, std::string> env = environment();
    // The two ports are free when chosen, but another test may take one before the shell or the
    // driver binds it: the shell then logs that its inspector could not bind, and no session
    // comes. Such a launch is ended and made again on fresh ports.
    for (int attempt = 1;; ++attempt) {
        const int driver_port = free_loopback_port();
        const int target_port = free_loopback_port();
        std::map<std::string, std::string> shell_env = env;
        shell_env["WEBKIT_INSPECTOR_SERVER"] = "127.0.0.1:" + std::to_string(target_port);
        // The log is only appended to, so its present size marks where this attempt's output
        // begins. Without the offset, an "Address already in use" from an earlier attempt would be
        // taken for this one's.
        const auto log_size = fs::exists(root() / "shell.log") ? fs::file_size(root() / "shell.log")
                                                               : std::uintmax_t{0};

        launched_at_ = std::chrono::system_clock::now();
        shell_ = std::make_unique<Process>(
            std::vector<std::string>{(root() / "stage" / "bin" / "kolmir-desktop").string(),
                                     "--automation"},
            shell_env, root() / "shell.log", cwd());
        // The driver gets env without WEBKIT_INSPECTOR_SERVER, which is meant for the shell alone.
        // It learns the same address from --target.
        driver_process_ = std::make_unique<Process>(
            std::vector<std::string>{"WebKitWebDriver", "--port=" + std::to_string(driver_port),
                                     "--target=127.0.0.1:" + std::to_string(target_port)},
            env, root() / "driver.log", cwd());
        driver_ = std::make_unique<WebDriver>(driver_port);
        try {
            driver_->wait_until_up(10s);
            driver_->start_session(20s);
            break;
        } catch (const std::runtime_error&) {
            std::ifstream log(root() / "shell.log");
            log.seekg(static_cast<std::streamoff>(log_size));
            const std::string since((std::istreambuf_iterator<char>(log)),
                                    std::istreambuf_iterator<char>());
            const bool port_taken = since.find("Address already in use") != std::string::npos;
            // Any other cause would fail again in the same way, so it is passed on at once, as is
            // a third lost port.
            if (!port_taken || attempt == 3)
                throw;
            // The client goes first, then the driver and then the shell, so that nothing from this
            // attempt is left when the next one picks its ports.
            driver_.reset();
            driver_process_->signal(SIGTERM);
            driver_process_->wait(3s);
            driver_process_.reset();
            shell_->signal(SIGTERM);
            shell_->wait(10s);
            shell_.reset();
        }
    }
    const auto deadline = Clock::now() + 20s;
    // A session can exist before the page has run its scripts. Waiting for the bridge object as
    // well as for the document makes invoke() usable as soon as start() returns.
    while (driver_->execute("return document.readyState === 'complete' && typeof window.__KOLMIR__ "
                            "=== 'object';") != true) {
        if (Clock::now() >= deadline) {
            throw std::runtime_error("the page did not finish loading");
        }
        std::this_thread::sleep_for(20ms);
    }
}

namespace {

// A file that does not exist yet gives an empty list, so callers can poll. A last line without a
// newline is included, which may be one that is still being written.
std::vector<std::string> read_lines(const fs::path& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

}  // namespace

// The log also holds whatever the shell and its children print without the tag. Only tagged lines
// are kept, with the tag removed: "[kolmir-desktop] ready" becomes "ready".
std::vector<std::string> ShellUnderTest::shell_lines() const {
    static constexpr std::string_view TAG = "[kolmir-desktop] ";
    std::vector<std::string> out;
    for (const auto& line : read_lines(root() / "shell.log")) {
        if (line.starts_with(TAG)) {
            out.push_back(line.substr(TAG.size()));
        }
    }
    return out;
}

std::vector<std::string> ShellUnderTest::orchestrator_report() const {
    return read_lines(root() / "report");
}

std::vector<std::string> ShellUnderTest::opened_urls() const {
    return read_lines(root() / "opened");
}

// Finds the page's processes by program name among all descendants of the shell, not just its
// direct children. Without a running shell the list is empty, since its pid would no longer mean
// anything.
std::vector<pid_t> ShellUnderTest::web_processes() const {
    std::vector<pid_t> found;
    if (!shell_ || shell_->exited()) {
        return found;
    }
    for (pid_t pid : descendants_of(shell_->pid())) {
        std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
        std::string program;
        // The arguments in cmdline are separated by null bytes, so this reads the program path
        // alone. Only its file name is compared, because the install directory varies.
        std::getline(cmdline, program, '\0');
        if (fs::path(program).filename() == "WebKitWebProcess") {
            found.push_back(pid);
        }
    }
    return found;
}

// Returns the pids it signalled, so a caller can follow them afterwards; they may not have ended
// yet when this returns.
std::vector<pid_t> ShellUnderTest::kill_web_processes() {
    const std::vector<pid_t> pids = web_processes();
    for (pid_t pid : pids) {
        ::kill(pid, SIGKILL);
    }
    return pids;
}

// Calls the page's bridge and waits for its promise. A rejection comes back as ok = false with the
// error text, while a failure of the driver itself throws from checked().
BridgeResult ShellUnderTest::invoke(const std::string& command, const Json& args) {
    // WebDriver adds its callback as the last argument, after the command and its arguments. An
    // undefined result is turned into null, because JSON would drop the field. A rejection that is
    // not a string is marked: Error("x") arrives as "not a string: Error: x".
    const Json r = driver_->execute_async(
        "const done = arguments[arguments.length - 1];"
        "window.__KOLMIR__.invoke(arguments[0], arguments[1]).then("
        "  (v) => done({ok: true, value: v === undefined ? null : v}),"
        "  (e) => done({ok: false, error: typeof e === 'string' ? e : 'not a string: ' + "
        "String(e)}));",
        Json::array({command, args}));
    BridgeResult out;
    out.ok = r.value("ok", false);
    if (out.ok) {
        out.value = r["value"];
    } else {
        out.error = r.value("error", "");
    }
    return out;
}

void ShellUnderTest::press_keys(const std::vector<std::string>& keysyms) {
    // The pointer over the window, so the chord goes to it.
    const Json rect = driver_->window_rect();
    // The centre of the window: with x = 100 and width = 800 the pointer goes to 500.
    move_pointer(rect["x"].get<int>() + rect["width"].get<int>() / 2,
                 rect["y"].get<int>() + rect["height"].get<int>() / 2);
    press_chord(keysyms);
}

// A selection without an owner holds nothing to paste. The question goes to the X server, so it
// works whichever process owns the clipboard.
bool ShellUnderTest::clipboard_has_owner() {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        throw std::runtime_error("cannot open the X display");
    }
    const Atom clipboard = XInternAtom(display, "CLIPBOARD", False);
    const bool owned = XGetSelectionOwner(display, clipboard) != None;
    XCloseDisplay(display);
    return owned;
}

// Gives one number for both ways of ending, as command shells do: exit status 3 gives 3, and death
// by SIGKILL gives 128 + 9 = 137. An empty result means that the shell was still running at the
// timeout.
std::optional<int> ShellUnderTest::wait_for_exit(std::chrono::milliseconds timeout) {
    const auto status = shell_->wait(timeout);
    if (!status) {
        return std::nullopt;
    }
    if (WIFEXITED(*status)) {
        return WEXITSTATUS(*status);
    }
    return 128 + WTERMSIG(*status);
}

// Lists the visible, named direct children of the root window. If the display cannot be opened the
// list is empty, so polling callers see no windows rather than an exception.
std::vector<TopLevel> top_levels() {
    std::vector<TopLevel> found;
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        return found;
    }
    const Atom net_wm_icon = XInternAtom(display, "_NET_WM_ICON", False);
    Window root_return = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (XQueryTree(display, DefaultRootWindow(display), &root_return, &parent, &children, &count) !=
        0) {
        for (unsigned i = 0; i < count; ++i) {
            XWindowAttributes attributes;
            if (XGetWindowAttributes(display, children[i], &attributes) == 0 ||
                attributes.map_state != IsViewable) {
                continue;  // toolkit helper windows (client leader) are never shown
            }
            char* name = nullptr;
            if (XFetchName(display, children[i], &name) == 0 || name == nullptr) {
                continue;
            }
            TopLevel top{name, 0};
            XFree(name);
            // _NET_WM_ICON: width, height, pixels... of each size; the first width is enough
            Atom type = 0;
            int format = 0;
            unsigned long items = 0;
            unsigned long after = 0;
            unsigned char* data = nullptr;
            // Offset 0 and length 1 ask for a single 32-bit item. A window without the property
            // gives no items, and icon_width stays 0.
            if (XGetWindowProperty(display, children[i], net_wm_icon, 0, 1, False, AnyPropertyType,
                                   &type, &format, &items, &after, &data) == Success &&
                data != nullptr) {
                if (items == 1 && format == 32) {
                    // Xlib hands out items of format 32 as an array of long, which is 8 bytes wide
                    // on 64-bit Linux, so the data must not be read as 32-bit integers.
                    top.icon_width = static_cast<int>(*reinterpret_cast<unsigned long*>(data));
                }
                XFree(data);
            }
            found.push_back(top);
        }
        XFree(children);
    }
    XCloseDisplay(display);
    return found;
}

namespace {

// Copies a rectangle of the root window, in screen coordinates. The caller owns the returned
// pixbuf and must unref it.
GdkPixbuf* grab_screen_area(int x, int y, int w, int h) {
    // GDK is initialised on the first call only, and a failure is remembered: later calls throw
    // too.
    static const bool ready = gdk_init_check(nullptr, nullptr);
    if (!ready) {
        throw std::runtime_error("gdk cannot open the display");
    }
    GdkPixbuf* pixbuf = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, w, h);
    if (pixbuf == nullptr) {
        throw std::runtime_error("cannot grab the screen");
    }
    return pixbuf;
}

// Creates the target directory and writes the file. It throws without releasing the pixbuf, which
// stays with the caller.
void save_png(GdkPixbuf* pixbuf, const fs::path& png) {
    fs::create_directories(png.parent_path());
    GError* error = nullptr;
    if (!gdk_pixbuf_save(pixbuf, png.c_str(), "png", &error, nullptr)) {
        const std::string message = error->message;
        g_error_free(error);
        throw std::runtime_error("cannot save " + png.string() + ": " + message);
    }
}

}  // namespace

// Menus and similar popups set override_redirect to bypass the window manager, and that sets them
// apart from ordinary windows here. Windows of one pixel in width or height are left out, as they
// show nothing a user could see.
std::vector<ScreenRect> popup_windows() {
    std::vector<ScreenRect> found;
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        return found;
    }
    Window root_return = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (XQueryTree(display, DefaultRootWindow(display), &root_return, &parent, &children, &count) !=
        0) {
        for (unsigned i = 0; i < count; ++i) {
            XWindowAttributes a;
            if (XGetWindowAttributes(display, children[i], &a) != 0 && a.map_state == IsViewable &&
                a.override_redirect && a.width > 1 && a.height > 1) {
                found.push_back({a.x, a.y, a.width, a.height});
            }
        }
        XFree(children);
    }
    XCloseDisplay(display);
    return found;
}

// Returns the mean of red, green and blue over the area, from 0 for black to 255 for white; half
// black and half white gives 127.5. The picture is also saved, unless png is an empty path.
double screen_brightness(const ScreenRect& area, const fs::path& png) {
    GdkPixbuf* pixbuf = grab_screen_area(area.x, area.y, area.width, area.height);
    double sum = 0;
    const int w = gdk_pixbuf_get_width(pixbuf);
    const int h = gdk_pixbuf_get_height(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    const int channels = gdk_pixbuf_get_n_channels(pixbuf);
    const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
    for (int row = 0; row < h; ++row) {
        for (int col = 0; col < w; ++col) {
            // Rows may be padded, so they are reached through the row stride, not width times
            // channels. The channel count steps over an alpha byte if there is one.
            const guchar* p = pixels + row * stride + col * channels;
            sum += (p[0] + p[1] + p[2]) / 3.0;
        }
    }
    try {
        if (!png.empty()) {
            save_png(pixbuf, png);
        }
    } catch (...) {
        // save_png() may throw, and the pixbuf is a plain C reference that nothing else would
        // release.
        g_object_unref(pixbuf);
        throw;
    }
    g_object_unref(pixbuf);
    return w * h > 0 ? sum / (w * h) : 0;
}

// Moves the pointer and then clicks the left button, as a real mouse would. The order matters,
// because a button event goes to wherever the pointer is. The -1 stands for the screen the pointer
// is on.
void click_at(int x, int y) {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        throw std::runtime_error("cannot open the X display");
    }
    XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    XTestFakeButtonEvent(display, 1, False, CurrentTime);
    XFlush(display);
    XCloseDisplay(display);
}

// Presses and releases one key, named by its X keysym, such as "Return". No modifier is added, so
// a name from the shifted level, such as "A", types the key's plain character; type_text() handles
// shift.
void press_key(const std::string& keysym) {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        throw std::runtime_error("cannot open the X display");
    }
    const KeyCode code = XKeysymToKeycode(display, XStringToKeysym(keysym.c_str()));
    XTestFakeKeyEvent(display, code, True, CurrentTime);
    XTestFakeKeyEvent(display, code, False, CurrentTime);
    XFlush(display);
    XCloseDisplay(display);
}

// Returns the place of the first visible window whose title matches exactly, or nothing when there
// is none or the display cannot be opened. Callers can thus poll until the window appears.
std::optional<ScreenRect> top_level_rect(const std::string& title) {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        return std::nullopt;
    }
    std::optional<ScreenRect> found;
    Window root_return = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (XQueryTree(display, DefaultRootWindow(display), &root_return, &parent, &children, &count) !=
        0) {
        for (unsigned i = 0; i < count && !found; ++i) {
            XWindowAttributes a;
            if (XGetWindowAttributes(display, children[i], &a) == 0 || a.map_state != IsViewable) {
                continue;
            }
            char* name = nullptr;
            if (XFetchName(display, children[i], &name) != 0 && name != nullptr) {
                if (title == name) {
                    // The parent is the root window, so these coordinates are already screen
                    // coordinates.
                    found = ScreenRect{a.x, a.y, a.width, a.height};
                }
                XFree(name);
            }
        }
        XFree(children);
    }
    XCloseDisplay(display);
    return found;
}

void move_pointer(int x, int y) {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        throw std::runtime_error("cannot open the X display");
    }
    XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
    XFlush(display);
    XCloseDisplay(display);
}

// Holds the keys down together and releases them in reverse order. For {"Control_L", "c"} that is
// Control down, c down, c up, Control up, so the modifier covers the whole stroke of the last key.
void press_chord(const std::vector<std::string>& keysyms) {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        throw std::runtime_error("cannot open the X display");
    }
    std::vector<KeyCode> codes;
    for (const auto& name : keysyms) {
        codes.push_back(XKeysymToKeycode(display, XStringToKeysym(name.c_str())));
    }
    for (KeyCode code : codes) {
        XTestFakeKeyEvent(display, code, True, CurrentTime);
    }
    for (auto it = codes.rbegin(); it != codes.rend(); ++it) {
        XTestFakeKeyEvent(display, *it, False, CurrentTime);
    }
    XFlush(display);
    XCloseDisplay(display);
}

void type_text(const std::string& text) {
    // X names letters and digits by the character itself, but punctuation by a word. A character
    // such as ':' that is missing here has no keysym under its own name and makes type_text()
    // throw, so add it before using it.
    static const std::map<char, std::string> NAMED{{'/', "slash"}, {'.', "period"},
                                                   {'-', "minus"}, {'_', "underscore"},
                                                   {' ', "space"}, {'~', "asciitilde"}};
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        throw std::runtime_error("cannot open the X display");
    }
    const KeyCode shift = XKeysymToKeycode(display, XK_Shift_L);
    for (const char c : text) {
        const auto named = NAMED.find(c);
        const std::string name = named != NAMED.end() ? named->second : std::string(1, c);
        const KeySym sym = XStringToKeysym(name.c_str());
        const KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(display, sym);
        // The characters before this one have already been typed when the exception is thrown.
        if (code == 0) {
            XCloseDisplay(display);
            throw std::runtime_error(std::string("no key types '") + c + "'");
        }
        // The key's first level is what it types unshifted.
        const bool shifted = XkbKeycodeToKeysym(display, code, 0, 0) != sym;
        // On a US layout '_' shares a key with '-', whose first level is minus, so the two keysyms
        // differ and shift is held. For 'a' they are equal, and no shift is sent.
        if (shifted) {
            XTestFakeKeyEvent(display, shift, True, CurrentTime);
        }
        XTestFakeKeyEvent(display, code, True, CurrentTime);
        XTestFakeKeyEvent(display, code, False, CurrentTime);
        if (shifted) {
            XTestFakeKeyEvent(display, shift, False, CurrentTime);
        }
        // Waits until the server has handled this character's events before the next one is sent.
        XSync(display, False);
    }
    XCloseDisplay(display);
}

// Saves a picture of the window and counts the distinct colours in its page. rect has the shape
// that window_rect() returns. The PNG shows the whole window, while the count starts at row
// page_top, so a title bar above the page does not add to it. A page of one flat colour gives 1.
Grab grab_window(const Json& rect, int page_top, const fs::path& png) {
    static const bool ready = gdk_init_check(nullptr, nullptr);
    if (!ready) {
        throw std::runtime_error("gdk cannot open the display");
    }
    const int x = rect["x"];
    const int y = rect["y"];
    const int w = rect["width"];
    const int h = rect["height"];
    GdkPixbuf* pixbuf = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, w, h);
    if (pixbuf == nullptr) {
        throw std::runtime_error("cannot grab the window");
    }
    fs::create_directories(png.parent_path());
    GError* error = nullptr;
    if (!gdk_pixbuf_save(pixbuf, png.c_str(), "png", &error, nullptr)) {
        const std::string message = error->message;
        g_error_free(error);
        g_object_unref(pixbuf);
        throw std::runtime_error("cannot save " + png.string() + ": " + message);
    }
    std::set<std::uint32_t> colours;
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    const int channels = gdk_pixbuf_get_n_channels(pixbuf);
    const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
    for (int row = page_top; row < h; ++row) {
        for (int col = 0; col < w; ++col) {
            const guchar* p = pixels + row * stride + col * channels;
            // Packs a pixel into one number so that the set can compare it: 255, 128, 0 becomes
            // 0xFF8000. Alpha is not included.
            colours.insert((std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2]);
        }
    }
    g_object_unref(pixbuf);
    return {w, h, colours.size()};
}

}  // namespace kolmir::shell::xvfb
