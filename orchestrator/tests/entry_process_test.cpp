// The orchestrator as a real process: banner, log file and rotation, configuration precedence,
// exit codes, and a crash right after a transcript was queued.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <thread>

#include "kolmir/platform.h"
#include "kolmir/test_support.h"
#include "local_stores.h"
#include "transcript_buffer.h"

namespace kolmir {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Child;
using testing::TempDir;

// A final newline adds no extra entry, so "a\nb\n" gives two lines, while a blank line inside or
// at the start stays as an empty string. The checks on fixed positions in the banner and at the
// end of stderr depend on both.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

bool contains(const std::string& haystack, const std::string& needle) {
    return haystack.find(needle) != std::string::npos;
}

// One orchestrator process with a home of its own, its program copied into a bundle directory
// of its own (where its .env lives).
class OrchestratorProcess : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(bundle());
        fs::copy_file(ORCHESTRATOR_EXE, bundle() / "orchestrator");
        port = testing::free_port();
    }
    fs::path home() const { return dir.path() / "home"; }
    fs::path bundle() const { return dir.path() / "bundle"; }
    fs::path user_data() const { return home() / ".local/share/KOLMIR"; }
    fs::path log_file() const { return user_data() / "logs/orchestrator.log"; }
    fs::path out_path() const { return dir.path() / "stdout.txt"; }
    fs::path err_path() const { return dir.path() / "stderr.txt"; }

    // All launches of one test share the port and the two output paths, so a test must end one
    // child before it launches the next. The caller owns the returned process.
    std::unique_ptr<Child> launch(std::vector<std::pair<std::string, std::string>> env = {},
                                  bool close_stdout = false,
                                  std::vector<std::pair<int, int>> pass_fds = {}) {
        env.emplace_back("HOME", home().string());
        env.emplace_back("KOLMIR_ORCHESTRATOR_PORT", std::to_string(port));
        Child::Options options;
        options.argv = {(bundle() / "orchestrator").string()};
        // The names in the second list would move the data directory or supply settings if they
        // came from the environment of the test run. A test that needs one of them passes it in
        // env.
        options.env = testing::make_env(
            env, {"XDG_DATA_HOME", "KOLMIR_DATA_DIR", "KOLMIR_SERVER_URL", "DEEPGRAM_API_KEY"});
        options.stdout_path = out_path();
        options.stderr_path = err_path();
        options.close_stdout = close_stdout;
        options.pass_fds = std::move(pass_fds);
        return std::make_unique<Child>(options);
    }
    // Starts, waits until it answers, and returns its /health and /config answers.
    Json run_and_query(std::vector<std::pair<std::string, std::string>> env = {}) {
        // These are EXPECT checks because a fatal ASSERT returns without a value, which this
        // function cannot do. The exit code is checked here, so every caller also tests a clean
        // stop, and the child has ended by the return: its files are complete and the port can be
        // used by the next launch.
        auto child = launch(std::move(env));
        EXPECT_TRUE(testing::wait_for_port(port, 20s)) << testing::read_file(err_path());
        Json answers = Json::object();
        answers["health"] = testing::http_get(port, "/health").json();
        answers["config"] = testing::http_get(port, "/config").json();
        child->signal(SIGTERM);
        EXPECT_EQ(child->wait(20s), 0);
        return answers;
    }

    TempDir dir;
    std::uint16_t port = 0;
};

TEST_F(OrchestratorProcess, PrintsTheBannerAndTeesEverythingIntoTheLog) {
    auto child = launch();
    ASSERT_TRUE(testing::wait_for_port(port, 20s));
    EXPECT_EQ(testing::http_get(port, "/health").status, 200);
    child->signal(SIGTERM);
    ASSERT_EQ(child->wait(20s), 0);

    const auto out = lines_of(testing::read_file(out_path()));
    // Fatal on purpose, since the checks below index up to out[5].
    ASSERT_GE(out.size(), 6u);
    EXPECT_EQ(out[0], "");
    EXPECT_EQ(out[1], std::string(60, '='));
    // A search that may start no later than position 0 can match just at the beginning, so this is
    // a prefix test. The time itself changes from run to run; the next check fixes its length
    // instead, 19 characters as in the sample.
    EXPECT_EQ(out[2].rfind("[orchestrator] launch at ", 0), 0u);
    EXPECT_EQ(out[2].size(), std::string("[orchestrator] launch at 2025-06-01T14:03:07").size());
    EXPECT_EQ(out[3], "[orchestrator] bundle dir: " + bundle().string());
    EXPECT_EQ(out[4], "[orchestrator] user data:  " + user_data().string());
    EXPECT_EQ(out[5], "[orchestrator] log file:   " + log_file().string());
    const std::string log = testing::read_file(log_file());
    // The added newline makes a line that was cut short or run together with the next one in the
    // log fail the check.
    for (const auto& line : out)
        EXPECT_TRUE(contains(log, line + "\n")) << line;
    EXPECT_TRUE(contains(log, "[http] GET /health 200"));
    EXPECT_TRUE(contains(log, "[orchestrator] shutdown complete"));
}

TEST_F(OrchestratorProcess, RotatesOnlyALogLargerThanFiveMebibytes) {
    struct Case {
        std::uintmax_t size;
        bool rotated;
    };
    // The limit is 5 * 1024 * 1024 = 5242880 bytes. A log of exactly that size is kept and one
    // more byte rotates it, so the two cases pin down both sides of the comparison.
    for (const Case c : {Case{5242880, false}, Case{5242881, true}}) {
        // Clears what the previous case left, so that each case starts with a log of known size
        // and a known backup.
        fs::remove_all(user_data() / "logs");
        fs::create_directories(user_data() / "logs");
        testing::write_file(log_file(), std::string(c.size, 'x'));
        // The old backup tells the outcomes apart: a rotation replaces it with the 5242881 bytes
        // of the full log, and without one its text must survive.
        testing::write_file(user_data() / "logs/orchestrator.log.1", "old backup");
        run_and_query();
        const auto backup = testing::read_file(user_data() / "logs/orchestrator.log.1");
        const auto current = testing::read_file(log_file());
        if (c.rotated) {
            EXPECT_EQ(backup.size(), c.size);
            EXPECT_TRUE(contains(current.substr(0, 200), "launch at"));
        } else {
            // Without a rotation the new run appends: the first c.size bytes are still the filler,
            // and the banner comes after them.
            EXPECT_EQ(backup, "old backup");
            EXPECT_EQ(current.substr(0, c.size), std::string(c.size, 'x'));
            EXPECT_TRUE(contains(current.substr(c.size), "launch at"));
        }
    }
}

TEST_F(OrchestratorProcess, ConfigurationPrecedenceIsConfigThenEnvironmentThenDotenv) {
    struct Case {
        const char* name;
        std::optional<std::string> dotenv;
        std::optional<std::string> inherited;
        std::optional<std::string> config_json;
        std::string expected_url;
    };
    const Case cases[] = {
        {"dotenv only", "KOLMIR_SERVER_URL=http://dotenv.test\n", std::nullopt, std::nullopt,
         "http://dotenv.test"},
        {"inherited beats dotenv", "KOLMIR_SERVER_URL=http://dotenv.test\n",
         "http://inherited.test", std::nullopt, "http://inherited.test"},
        {"config beats both", "KOLMIR_SERVER_URL=http://dotenv.test\n", "http://inherited.test",
         R"({"KOLMIR_SERVER_URL":"http://config.test"})", "http://config.test"},
        {"empty config value is skipped", std::nullopt, "http://inherited.test",
         R"({"KOLMIR_SERVER_URL":""})", "http://inherited.test"},
        {"invalid config applies nothing", std::nullopt, "http://inherited.test",
         R"({"KOLMIR_SERVER_URL":"http://config.test")", "http://inherited.test"},
        {"non-string config value is skipped", std::nullopt, std::nullopt,
         R"({"KOLMIR_SERVER_URL":42})", "http://127.0.0.1:8000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one fixture, so a file from the case before would still take part in
        // this one. Removing a file that does not exist is no error.
        fs::remove(bundle() / ".env");
        fs::remove(user_data() / "config.json");
        if (c.dotenv)
            testing::write_file(bundle() / ".env", *c.dotenv);
        if (c.config_json)
            testing::write_file(user_data() / "config.json", *c.config_json);
        std::vector<std::pair<std::string, std::string>> env;
        if (c.inherited)
            env.emplace_back("KOLMIR_SERVER_URL", *c.inherited);
        EXPECT_EQ(run_and_query(env)["health"]["server_url"], c.expected_url);
    }
}

TEST_F(OrchestratorProcess, DeepgramKeyPrecedenceKeepsTheInheritedValueOverAnEmptyConfigValue) {
    testing::write_file(user_data() / "config.json", R"({"DEEPGRAM_API_KEY":""})");
    // The empty config value stays in place for all three launches: the inherited key counts, with
    // no other source the key is unset, and a key from .env counts again. The answer carries a
    // flag, so the test can see that a key is set without reading it.
    EXPECT_EQ(run_and_query({{"DEEPGRAM_API_KEY", "inherited"}})["config"]["deepgram_set"], true);
    EXPECT_EQ(run_and_query()["config"]["deepgram_set"], false);
    testing::write_file(bundle() / ".env", "DEEPGRAM_API_KEY=from-dotenv\n");
    EXPECT_EQ(run_and_query()["config"]["deepgram_set"], true);
    // The key never reaches the log.
    EXPECT_FALSE(contains(testing::read_file(log_file()), "from-dotenv"));
    // This key belongs to the first of the three launches. They all write to the same small log,
    // so a line from that run would still be found here.
    EXPECT_FALSE(contains(testing::read_file(log_file()), "inherited"));
}

TEST_F(OrchestratorProcess, ATakenPortExitsWithCode2AndTheFatalLines) {
    boost::asio::io_context io;
    // The constructor binds and listens at once, so the port is taken before the child starts and
    // stays so until the test ends. No call to io.run() is needed for that.
    boost::asio::ip::tcp::acceptor blocker(io, {boost::asio::ip::make_address("127.0.0.1"), port});
    auto child = launch();
    ASSERT_EQ(child->wait(20s), 2);
    const auto err = lines_of(testing::read_file(err_path()));
    const std::string p = std::to_string(port);
    ASSERT_GE(err.size(), 2u);
    // The two fatal lines must be the last ones on stderr. The text after the dash is left open,
    // and the whole line is printed if the prefix does not match.
    EXPECT_EQ(
        err[err.size() - 2].rfind("[orchestrator] FATAL: failed to bind " + p + " \u2014 ", 0), 0u)
        << err[err.size() - 2];
    EXPECT_EQ(err.back(), "[orchestrator] hint: lsof -i :" + p);
    EXPECT_TRUE(contains(testing::read_file(log_file()), "hint: lsof -i :" + p));
}

TEST_F(OrchestratorProcess, AnUnopenableBufferExitsWithCode1) {
    const fs::path data = dir.path() / "data";
    fs::create_directories(data / "buffer.db");  // a directory where the database should be
    auto child = launch({{"KOLMIR_DATA_DIR", data.string()}});
    // Code 1 keeps this failure apart from a taken port, which ends with 2.
    ASSERT_EQ(child->wait(20s), 1);
    const std::string err = testing::read_file(err_path());
    EXPECT_TRUE(contains(err, "[orchestrator] FATAL: HTTP server crashed \u2014 ")) << err;
}

// With calls pending and a backend that takes the start-up pass's connection and never answers,
// the service answers at once, and each stop signal ends it with exit code 0 within the
// shutdown's grace period, the pass abandoned (unfixed, the pass held the start for the whole
// time-out, 20 s, per row).
TEST_F(OrchestratorProcess, AStopWhileTheStartUpPassWaitsOnTheBackendEndsTheServiceWithExitCode0) {
    const fs::path data = dir.path() / "data";
    LocalStores(data).save_session(Json{{"token", "t"}, {"user", nullptr}, {"email", "e"}});
    {
        // The inner block closes this buffer before a child is launched on the same data
        // directory, so the rows are queued by then and the test holds no connection to the
        // database.
        TranscriptBuffer buffer(data / "buffer.db");
        NewTranscript t;
        t.entity_id = "e";
        // Two rows, so that a pass waiting for them one after the other would need 2 x 20 s = 40
        // s, well past the 15 s allowed below. The struct is reused and just the start differs.
        for (const char* start : {"queued-1", "queued-2"}) {
            t.captured_start = start;
            buffer.enqueue(t);
        }
    }
    for (const auto& [sig, name] : {std::pair{SIGTERM, "SIGTERM"}, std::pair{SIGINT, "SIGINT"},
                                    std::pair{SIGHUP, "SIGHUP"}}) {
        SCOPED_TRACE(name);
        boost::asio::io_context io;
        // Port 0 lets the system choose a free port; local_endpoint() reads it back for the
        // child's server URL.
        boost::asio::ip::tcp::acceptor backend(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
        // A blocking accept would hang here if the child never connected. Non-blocking, it returns
        // an error at once when nobody is waiting, and eventually() can try again until its 20 s
        // are over.
        backend.non_blocking(true);
        const auto begin = std::chrono::steady_clock::now();
        auto child = launch({{"KOLMIR_DATA_DIR", data.string()},
                             {"KOLMIR_SERVER_URL", "http://127.0.0.1:" +
                                                       std::to_string(backend.local_endpoint().port())}});
        // Holds the accepted connection open, unread and unanswered, until the end of the round.
        // Closing it sooner would end the wait that the stop signal is meant to interrupt.
        boost::asio::ip::tcp::socket held(io);
        // The connection has to arrive before the checks that follow: it shows that the pass has
        // reached the backend, so /health and the signal are tried while it waits.
        ASSERT_TRUE(testing::eventually(
            [&] {
                boost::system::error_code ec;
                backend.accept(held, ec);
                return !ec;
            },
            20s))
            << testing::read_file(err_path());
        ASSERT_TRUE(testing::wait_for_port(port, 10s));
        EXPECT_EQ(testing::http_get(port, "/health").status, 200u);
        // The clock was started before the launch, so this bounds the whole way from process start
        // to the answer.
        EXPECT_LT(std::chrono::steady_clock::now() - begin, 15s);  // far below 2 x 20 s

        child->signal(sig);
        EXPECT_EQ(child->wait(15s), 0);  // the 5 s grace, not the pass's 20 s time-out
        // The log is shared by the three runs: this run's lines come after its own stop.
        const std::string log = testing::read_file(log_file());
        const auto stop_line =
            log.rfind(std::string("[orchestrator] received ") + name + ", shutting down");
        ASSERT_NE(stop_line, std::string::npos);
        EXPECT_NE(log.find("[orchestrator] shutdown complete (requests abandoned)", stop_line),
                  std::string::npos);
    }
}

TEST_F(OrchestratorProcess, TheLogIsCompleteWhenStandardStreamsAreClosed) {
    auto child = launch({}, /*close_stdout=*/true);
    ASSERT_TRUE(testing::wait_for_port(port, 20s));
    EXPECT_EQ(testing::http_get(port, "/health").status, 200);
    child->signal(SIGTERM);
    ASSERT_EQ(child->wait(20s), 0);
    const std::string log = testing::read_file(log_file());
    EXPECT_TRUE(contains(log, "[orchestrator] launch at "));
    EXPECT_TRUE(contains(log, "[orchestrator] log file:   " + log_file().string()));
    EXPECT_TRUE(contains(log, "[http] GET /health 200"));
    EXPECT_TRUE(contains(log, "[orchestrator] shutdown complete"));
    // Each line once: the closed descriptor was not reused for the log.
    EXPECT_EQ(log.find("launch at"), log.rfind("launch at"));
}

TEST_F(OrchestratorProcess, ALogThatCannotBeSetUpIsReportedAndServiceRuns) {
    fs::create_directories(user_data());
    // With a plain file of that name in the way, the log directory cannot be created, whatever
    // rights the user running the test has.
    testing::write_file(user_data() / "logs", "a file where the log directory should be");
    // The return value is not needed: the call itself checks that the service answers and exits
    // with 0 although it has no log.
    run_and_query();
    EXPECT_TRUE(
        contains(testing::read_file(out_path()), "[orchestrator] WARN: log setup failed: "));
    EXPECT_FALSE(contains(testing::read_file(out_path()), "log file:"));
}

// CPU time (user and system) a process of ours has used so far, from /proc/<pid>/stat.
std::chrono::milliseconds cpu_time(pid_t pid) {
    const std::string stat = testing::read_file("/proc/" + std::to_string(pid) + "/stat");
    // The fields after the program name (in parentheses, and it may hold blanks): utime and
    // stime, fields 14 and 15 of the line, are the 12th and 13th of these.
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    // The first entry is field 3 of the line, the process state, so field n sits at index n - 3:
    // utime at 14 - 3 = 11 and stime at 15 - 3 = 12. The search for the last parenthesis copes
    // with one inside the program name.
    const std::vector<std::string> fields{std::istream_iterator<std::string>(rest), {}};
    const long ticks = std::stol(fields.at(11)) + std::stol(fields.at(12));
    // Multiplying before dividing keeps the parts of a second: at 100 ticks per second, 7 ticks
    // give 7 * 1000 / 100 = 70 ms, where dividing first would give 0.
    return std::chrono::milliseconds(ticks * 1000 / ::sysconf(_SC_CLK_TCK));
}

// With its descriptors used up, the orchestrator rests between tries to accept instead of
// spinning (unfixed, accept failed about 10,000 times a second and a core spun), keeps serving
// the connections it has, and accepts again once descriptors are free.
TEST_F(OrchestratorProcess, RestsInsteadOfSpinningWhenDescriptorsRunOut) {
#ifdef KOLMIR_UBSAN_BUILD
    GTEST_SKIP() << "UBSan needs a free descriptor for its own checks; runs in the TSan build";
#endif
    using boost::asio::ip::tcp;
    auto child = launch();
    ASSERT_TRUE(testing::wait_for_port(port, 20s));
    const tcp::endpoint address(boost::asio::ip::make_address("127.0.0.1"), port);
    boost::asio::io_context io;
    tcp::socket kept(io);
    // Connected while the server still has descriptors to spare; it serves further down to show
    // that an existing connection keeps working during the shortage.
    kept.connect(address);

    // Room for a few more descriptors than it holds now (the macOS default for apps is 256).
    const fs::path fd_dir = "/proc/" + std::to_string(child->pid()) + "/fd";
    // Counts the entries of the child's descriptor directory. The iterator's own descriptor
    // belongs to the test process and does not add to the number.
    const auto open_now = std::distance(fs::directory_iterator(fd_dir), fs::directory_iterator());
    rlimit limit{};
    // The first call just reads the limits and the second writes them back, so the hard limit
    // keeps its value. With 20 descriptors open the soft limit becomes 28. It applies to the child
    // alone, which leaves the test free to open its 40 sockets.
    ASSERT_EQ(::prlimit(child->pid(), RLIMIT_NOFILE, nullptr, &limit), 0);
    limit.rlim_cur = static_cast<rlim_t>(open_now + 8);
    ASSERT_EQ(::prlimit(child->pid(), RLIMIT_NOFILE, &limit, nullptr), 0);
    std::vector<tcp::socket> clients;
    // 40 clients are far more than the 8 spare descriptors. A connect succeeds once the kernel has
    // completed the handshake, whether or not the server has accepted, so this loop does not block
    // on the shortage.
    for (int i = 0; i < 40; ++i) {
        clients.emplace_back(io);
        clients.back().connect(address);  // the kernel queues what the server cannot take
    }
    // Gives the server time to take what it can and run out, so that this work stays outside the
    // second that is measured next.
    std::this_thread::sleep_for(300ms);

    const auto before = cpu_time(child->pid());
    std::this_thread::sleep_for(1s);
    const auto used = cpu_time(child->pid()) - before;
    // Spinning costs a whole second of CPU here; resting, a few milliseconds.
    EXPECT_LT(used, 300ms);
    EXPECT_TRUE(contains(testing::read_file(err_path()), "[http] cannot accept connections ("))
        << "the descriptors did not run out: the test proved nothing";

    // The connection it has is served meanwhile.
    const std::string request =
        "GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    boost::asio::write(kept, boost::asio::buffer(request));
    // Room for exactly the 12 characters of "HTTP/1.1 200". The read returns when the buffer is
    // full, so it waits for neither the rest of the answer nor the end of the connection.
    std::string answer(12, '\0');
    boost::asio::read(kept, boost::asio::buffer(answer));
    EXPECT_EQ(answer, "HTTP/1.1 200");

    // Closing the clients lets the server release their descriptors. Its lowered limit stays in
    // force, so the next request succeeds because descriptors were freed and not because the limit
    // rose.
    clients.clear();
    EXPECT_EQ(testing::http_get(port, "/health").status, 200);
    // The message can reach the output file a little after the answer, so it is polled for instead
    // of being read once.
    EXPECT_TRUE(testing::eventually(
        [&] {
            return contains(testing::read_file(out_path()), "[http] accepting connections again");
        },
        5s));
    child->signal(SIGTERM);
    EXPECT_EQ(child->wait(20s), 0);
}

// A transcript is on disk the moment enqueue returns: SIGKILL right after loses nothing.
// The desktop app holds the write end; when it dies the read end ends and the orchestrator stops
// as on SIGTERM.
TEST_F(OrchestratorProcess, TheEndOfTheLifelineStopsTheServiceWithExitCode0) {
    int fds[2];
    // Close-on-exec keeps the write end out of the child. If the child held a copy, closing ours
    // would not end the pipe, and the service would wait for an end that cannot come.
    ASSERT_EQ(platform::make_cloexec_pipe(fds), 0);
    // The pair places the read end at descriptor 3 in the child, the number that the variable
    // names.
    auto child = launch({{"KOLMIR_LIFELINE_FD", "3"}}, false, {{fds[0], 3}});
    ::close(fds[0]);
    ASSERT_TRUE(testing::wait_for_port(port, 20s)) << testing::read_file(err_path());
    // Still alive while the app lives.
    EXPECT_EQ(testing::http_get(port, "/health").status, 200u);
    // An empty result means the process was still running after 500 ms, so the open pipe alone
    // does not stop it.
    EXPECT_FALSE(child->wait(500ms).has_value());

    ::close(fds[1]);
    // No signal is sent: the last write end has just been closed, and the end of the pipe must
    // lead to the orderly exit by itself.
    EXPECT_EQ(child->wait(10s), 0);
    EXPECT_TRUE(contains(testing::read_file(out_path()),
                         "[orchestrator] the desktop app is gone (lifeline closed), shutting down"));
}

TEST_F(OrchestratorProcess, ALifelineSettingThatNamesNoPipeIsIgnored) {
    // Three ways to name no pipe: a number far above the descriptors a new process holds, a text
    // that is no number, and standard output, which is open but goes to a file here.
    for (const char* value : {"250", "abc", "1"}) {
        SCOPED_TRACE(value);
        auto child = launch({{"KOLMIR_LIFELINE_FD", value}});
        ASSERT_TRUE(testing::wait_for_port(port, 20s)) << testing::read_file(err_path());
        EXPECT_EQ(testing::http_get(port, "/health").status, 200u);
        EXPECT_TRUE(contains(testing::read_file(err_path()),
                             std::string("ignoring KOLMIR_LIFELINE_FD=") + value +
                                 ": not an open pipe"));
        child->signal(SIGTERM);
        EXPECT_EQ(child->wait(20s), 0);
    }
}

TEST(BufferCrash, AKillRightAfterEnqueueLosesNothing) {
    TempDir dir;
    const fs::path db = dir / "buffer.db";
    // The rounds share one database, so the second and third also start from a file that a killed
    // writer left behind. The id files are separate, which ties each list to its round.
    for (int round = 0; round < 3; ++round) {
        Child::Options options;
        options.argv = {BUFFER_WRITER_EXE, db.string()};
        options.env = testing::make_env({});
        options.stdout_path = dir / ("ids" + std::to_string(round) + ".txt");
        Child writer(options);
        // Waits for more than 50 reported rows, so the kill lands in the middle of steady writing
        // and not during start-up.
        ASSERT_TRUE(testing::eventually(
            [&] { return lines_of(testing::read_file(options.stdout_path)).size() > 50; }, 20s));
        writer.signal(SIGKILL);
        // A death by signal is reported as 128 plus its number, here 128 + 9 = 137. This also
        // proves that the writer did not end by itself before the kill.
        ASSERT_EQ(writer.wait(10s), 128 + SIGKILL);

        std::set<long> stored;
        sqlite3* conn = nullptr;
        ASSERT_EQ(sqlite3_open(db.c_str(), &conn), SQLITE_OK);
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(conn, "SELECT id FROM submissions", -1, &stmt, nullptr);
        while (sqlite3_step(stmt) == SQLITE_ROW)
            stored.insert(sqlite3_column_int64(stmt, 0));
        sqlite3_finalize(stmt);
        sqlite3_close(conn);
        // The check goes one way. A reported id must be stored, but a stored row may lack a
        // report, because the kill can fall between the return of enqueue and the write of its id.
        for (const auto& line : lines_of(testing::read_file(options.stdout_path))) {
            EXPECT_TRUE(stored.count(std::stol(line)))
                << "row " << line << " was reported but lost";
        }
    }
}

}  // namespace
}  // namespace kolmir
