// The usage ledger: its file format, sums, cap and where it lives.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <regex>

#include "kolmir/settings.h"
#include "kolmir/test_support.h"
#include "stt/usage_ledger.h"

namespace kolmir::stt {
namespace {

namespace fs = std::filesystem;
using kolmir::testing::read_file;
using kolmir::testing::TempDir;
using kolmir::testing::write_file;

// The std::tm fields count years from 1900 and months from 0, so March 2025 is stored as 125 and
// 2. Seconds stay at 0 from the initialization.
std::chrono::system_clock::time_point utc(int year, int month, int day, int hour, int minute) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    // timegm reads the fields as UTC, where mktime would apply the machine's time zone and shift
    // the expected timestamps.
    return std::chrono::system_clock::from_time_t(timegm(&t));
}

// One ledger line with its line break, so calls can be joined with + to form a whole file.
// std::to_string writes six decimals, so 2.5 becomes 2.500000 and 3000.001 keeps its excess over
// the cap.
std::string record(const char* ts, double minutes) {
    return std::string("{\"ts\": \"") + ts + "\", \"minutes\": " + std::to_string(minutes) +
           ", \"model\": \"nova-3\", \"session_id\": null}\n";
}

// googletest builds a new fixture for each test, so each starts with an empty directory, fresh
// settings and the clock at 2025-03-04 17:22:05 UTC.
class LedgerTest : public ::testing::Test {
  protected:
    // HOME points into the temporary directory as well, so that paths derived from it stay away
    // from the real home.
    LedgerTest() {
        settings.set("HOME", (dir / "home").string());
        settings.set("KOLMIR_USAGE_LOG_DIR", (dir / "usage").string());
    }
    // The clock reads the member now at each call, so a test can move the time by assigning to it.
    // The lambda holds this, so the ledger must not outlive the fixture.
    UsageLedger make_ledger() {
        return UsageLedger(settings, dir / "app" / "bin", [this] { return now; });
    }
    fs::path ledger_file() const { return dir / "usage" / LEDGER_FILE_NAME; }

    TempDir dir;
    Settings settings;
    std::chrono::system_clock::time_point now = utc(2025, 3, 4, 17, 22) + std::chrono::seconds(5);
};

// The whole text has to be a number, apart from spaces around it: " 12 " gives 12 but "12abc"
// falls back to 3000. Zero, negative values and nan fall back too, while a tiny positive value
// such as 0.001 is accepted.
TEST(CapSetting, UnsetUnparsableOrNotPositiveMeans3000) {
    const std::pair<std::optional<std::string>, double> cases[] = {
        {std::nullopt, 3000}, {"", 3000},    {"abc", 3000},    {"0", 3000},
        {"-5", 3000},         {"nan", 3000}, {"12abc", 3000},  {"4500.5", 4500.5},
        {" 12 ", 12},         {"1e3", 1000}, {"0.001", 0.001},
    };
    for (const auto& [text, cap] : cases) {
        SCOPED_TRACE(text.value_or("(unset)"));
        EXPECT_DOUBLE_EQ(cap_minutes_from(text), cap);
    }
}

TEST_F(LedgerTest, NoLedgerMeansNothingUsedAndTheFirstRecordCreatesIt) {
    auto ledger = make_ledger();
    EXPECT_DOUBLE_EQ(ledger.total_minutes(), 0);
    EXPECT_NO_THROW(ledger.check_ceiling());
    // Summing and checking the cap only read; the directory first appears when a session is
    // logged.
    EXPECT_FALSE(fs::exists(dir / "usage"));

    ledger.log_session(1.5, "nova-3");
    // Compares the file byte for byte, so key order, spacing, the timestamp without a zone and the
    // final line break are all part of the format.
    EXPECT_EQ(read_file(ledger_file()),
              "{\"ts\": \"2025-03-04T17:22:05\", \"minutes\": 1.5, \"model\": \"nova-3\", "
              "\"session_id\": null}\n");
}

// Minutes are written to three decimals: 12.3456 becomes 12.346 and 0.0004 becomes 0.0, yet that
// session still gets its line. A whole number keeps its ".0".
TEST_F(LedgerTest, RecordsAreRoundedAsciiJsonLines) {
    auto ledger = make_ledger();
    ledger.log_session(12.3456, "nova-3");
    ledger.log_session(2.0, "nova-3", "call-\xC3\xA9");
    ledger.log_session(0.0004, "nova-3");
    EXPECT_EQ(read_file(ledger_file()),
              "{\"ts\": \"2025-03-04T17:22:05\", \"minutes\": 12.346, \"model\": \"nova-3\", "
              "\"session_id\": null}\n"
              "{\"ts\": \"2025-03-04T17:22:05\", \"minutes\": 2.0, \"model\": \"nova-3\", "
              "\"session_id\": \"call-\\u00e9\"}\n"
              "{\"ts\": \"2025-03-04T17:22:05\", \"minutes\": 0.0, \"model\": \"nova-3\", "
              "\"session_id\": null}\n");
    // 12.346 + 2.0 + 0.0; the tolerance allows for the error of adding doubles.
    EXPECT_NEAR(ledger.total_minutes(), 14.346, 1e-9);
}

TEST_F(LedgerTest, UnreadableLinesAreSkippedAndTheRestCount) {
    // Between two good records stand an empty line, a record cut short, an array, an object
    // without minutes and one whose minutes are a string.
    write_file(ledger_file(), record("2025-01-10T10:00:00", 10) + "\n" +
                                  "{\"ts\": \"2025-02-01T00:00:00\", \"minu" + "\n" + "[1, 2]\n" +
                                  "{\"ts\": \"2025-03-01T00:00:00\"}\n" +
                                  "{\"ts\": \"2025-03-02T00:00:00\", \"minutes\": \"7\"}\n" +
                                  record("2025-03-03T09:00:00", 2.5));
    auto ledger = make_ledger();
    // Only the first and last lines count, 10 + 2.5. The clock stands in March, so the January
    // record is left out of the month below.
    EXPECT_DOUBLE_EQ(ledger.total_minutes(), 12.5);
    EXPECT_DOUBLE_EQ(ledger.minutes_this_month(), 2.5);
}

TEST_F(LedgerTest, ARecordAfterALineCutShortStartsOnItsOwnLine) {
    // The second record has no line break at its end, as after a write that was interrupted.
    write_file(ledger_file(), record("2025-03-01T00:00:00", 4) + "{\"ts\": \"2025-03-02T0");
    auto ledger = make_ledger();
    ledger.log_session(1.0, "nova-3");
    EXPECT_DOUBLE_EQ(ledger.total_minutes(), 5.0);
    const std::string text = read_file(ledger_file());
    // A line break has to go in before the new record. Joined to the broken line, the new record
    // would be unreadable too and its minute lost from the total.
    EXPECT_NE(text.find("{\"ts\": \"2025-03-02T0\n{\"ts\": \"2025-03-04T17:22:05\""),
              std::string::npos)
        << text;
}

// A session is refused when the total plus the minutes about to be used is greater than the cap,
// not when it is equal. So 3000 + 0 passes, 2999 + 2 is refused, and 2000 + 1000.5 is refused
// although the minutes come from different months.
TEST_F(LedgerTest, TheCapComparesStrictlyAndCountsEveryMonth) {
    struct Case {
        const char* name;
        std::string ledger;
        std::optional<std::string> cap;
        double about_to_use;
        bool refused;
    };
    const Case cases[] = {
        {"exactly the default cap", record("2025-03-01T00:00:00", 3000), std::nullopt, 0, false},
        {"just over the default cap", record("2025-03-01T00:00:00", 3000.001), std::nullopt, 0,
         true},
        {"earlier months count",
         record("2024-11-01T00:00:00", 2000) + record("2025-01-01T00:00:00", 1000.5), std::nullopt,
         0, true},
        {"minutes about to be used count", record("2025-03-01T00:00:00", 2999), std::nullopt, 2,
         true},
        {"a configured cap", record("2025-03-01T00:00:00", 4500), "4500.5", 0, false},
        {"a malformed cap is 3000", record("2025-03-01T00:00:00", 3001), "abc", 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case begins with its own file and a newly made ledger, so no minutes carry over
        // from the case before.
        write_file(ledger_file(), c.ledger);
        // Settings are shared by all the cases, so a cap left by the previous one has to be
        // removed when this case has none.
        if (c.cap)
            settings.set("KOLMIR_DEEPGRAM_CAP_MINUTES", *c.cap);
        else
            settings.unset("KOLMIR_DEEPGRAM_CAP_MINUTES");
        auto ledger = make_ledger();
        if (c.refused) {
            EXPECT_THROW(ledger.check_ceiling(c.about_to_use), UsageCeilingExceeded);
        } else {
            EXPECT_NO_THROW(ledger.check_ceiling(c.about_to_use));
        }
    }
}

TEST_F(LedgerTest, RefusalNamesTheUsersConfigFile) {
    // Chosen to show the rounding in the message: 3000.04 prints as 3000.0, and 1.25, an exact
    // tie, prints as 1.2.
    write_file(ledger_file(), record("2025-03-01T00:00:00", 3000.04));
    auto ledger = make_ledger();
    try {
        ledger.check_ceiling(1.25);
        // Reached only when check_ceiling returns normally, which would otherwise let the test
        // pass without comparing anything.
        FAIL() << "no refusal";
    } catch (const UsageCeilingExceeded& e) {
        const std::string config =
            (dir / "home" / ".local" / "share" / "KOLMIR" / "config.json").string();
        EXPECT_EQ(std::string(e.what()),
                  "Deepgram usage ceiling would be exceeded. Current: 3000.0 min. About to use: "
                  "1.2 min. Cap: 3000 min (~$23.10). To raise: set KOLMIR_DEEPGRAM_CAP_MINUTES "
                  "in " +
                      config + " and relaunch.");
    }
    // A caller that reports any run-time failure reports this one too.
    EXPECT_THROW(ledger.check_ceiling(), std::runtime_error);

    // With XDG_DATA_HOME set, its value takes the place of .local/share under the home directory.
    settings.set("XDG_DATA_HOME", (dir / "xdg").string());
    // The dollar amount is the cap times 0.0077: 3000 gives 23.10 above, and 4500.5 gives 34.65
    // here. The cap itself is printed without decimals, as 4500.
    EXPECT_EQ(ceiling_message(1, 2, 4500.5, config_path_for_message(settings)),
              "Deepgram usage ceiling would be exceeded. Current: 1.0 min. About to use: 2.0 min. "
              "Cap: 4500 min (~$34.65). To raise: set KOLMIR_DEEPGRAM_CAP_MINUTES in " +
                  (dir / "xdg" / "KOLMIR" / "config.json").string() + " and relaunch.");
}

TEST_F(LedgerTest, ThisMonthIsTheUtcMonthWhateverTheLocalDate) {
    // 23:45 UTC on 31 March is already 1 April in Tokyo.
    now = utc(2025, 3, 31, 23, 45);
    const char* old_tz = std::getenv("TZ");
    // Copied at once, because the pointer from getenv may no longer be valid after setenv changes
    // the variable.
    const std::string saved = old_tz ? old_tz : "";
    setenv("TZ", "Asia/Tokyo", 1);
    // Makes the C library take up the changed TZ.
    tzset();
    // Only the first record belongs to March 2025. The others are from the month before, from
    // March of another year, and without a timestamp; that last one cannot be placed in a month
    // but still counts in the total, 3 + 5 + 7 + 11 = 26.
    write_file(ledger_file(), record("2025-03-31T23:30:00", 3) + record("2025-02-28T23:30:00", 5) +
                                  record("2024-03-15T10:00:00", 7) +
                                  "{\"minutes\": 11, \"model\": \"nova-3\"}\n");
    auto ledger = make_ledger();
    EXPECT_DOUBLE_EQ(ledger.minutes_this_month(), 3);
    EXPECT_DOUBLE_EQ(ledger.total_minutes(), 26);
    // Puts the zone back for later tests in the same process. A variable that was not set is
    // removed again, since an empty TZ is not the same as none.
    if (old_tz)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST_F(LedgerTest, SummaryReportsInItsOrder) {
    now = utc(2025, 3, 20, 12, 0);
    write_file(ledger_file(),
               record("2025-03-01T00:00:00", 100.26) + record("2025-02-01T00:00:00", 200.5));
    settings.set("KOLMIR_DEEPGRAM_CAP_MINUTES", "1000");
    auto ledger = make_ledger();
    // The total is 100.26 + 200.5 = 300.76, shown as 300.8. At 0.0077 a minute that is 2.3159,
    // shown as 2.32, and against the cap of 1000 it is 30.076 percent, shown as 30.08. Comparing
    // the dumped text also fixes the order of the keys.
    EXPECT_EQ(ledger.summary().dump(),
              R"({"total_minutes":300.8,"this_month_minutes":100.3,"approx_spend_usd":2.32,)"
              R"("sessions":2,"cap_minutes":1000.0,"pct_of_cap":30.08})");
}

TEST(LedgerPlace, ConfiguredDirectoryWinsAndThePlaceIsChosenOnce) {
    TempDir dir;
    Settings settings;
    settings.set("HOME", (dir / "home").string());
    settings.set("KOLMIR_USAGE_LOG_DIR", (dir / "chosen").string());
    UsageLedger ledger(settings, dir / "app" / "bin");
    // Asking for the path settles the place, so the change of setting below must have no effect on
    // where the record goes.
    EXPECT_EQ(ledger.path(), dir / "chosen" / LEDGER_FILE_NAME);
    settings.set("KOLMIR_USAGE_LOG_DIR", (dir / "later").string());
    ledger.log_session(1, "nova-3");
    EXPECT_TRUE(fs::exists(dir / "chosen" / LEDGER_FILE_NAME));
    EXPECT_FALSE(fs::exists(dir / "later"));
}

TEST(LedgerPlace, DataBesideTheProgramWhenWritableElseTheUserDataDirectory) {
    TempDir dir;
    Settings settings;
    settings.set("HOME", (dir / "home").string());

    // KOLMIR_USAGE_LOG_DIR is not set here, so the default applies: a data directory next to the
    // given bin directory, created if it is not there.
    UsageLedger beside(settings, dir / "app" / "bin");
    EXPECT_EQ(beside.path(), dir / "app" / "data" / LEDGER_FILE_NAME);
    EXPECT_TRUE(fs::is_directory(dir / "app" / "data"));
    EXPECT_TRUE(fs::is_empty(dir / "app" / "data"));  // the write test leaves nothing behind

    // A `data` that cannot be a directory stands for any place that cannot be written (a
    // permission test would not hold for a test run as root).
    write_file(dir / "locked" / "data", "not a directory");
    ::testing::internal::CaptureStdout();
    // Built after the capture of standard output has begun, so the notice is caught at whatever
    // point the ledger prints it.
    UsageLedger fallback(settings, dir / "locked" / "bin");
    const fs::path chosen = fallback.path();
    fallback.log_session(2, "nova-3");
    const std::string log = ::testing::internal::GetCapturedStdout();
    const fs::path expected =
        dir / "home" / ".local" / "share" / "KOLMIR" / "usage" / LEDGER_FILE_NAME;
    EXPECT_EQ(chosen, expected);
    EXPECT_TRUE(fs::exists(expected));
    // Only the beginning and the end of the notice are compared, as the reason in the brackets
    // comes from the system and may differ.
    const std::string head =
        "[stt] usage ledger: cannot write " + (dir / "locked" / "data").string() + " (";
    const std::string tail = "); using " + expected.string() + "\n";
    // rfind with position 0 can match only at the very start, so this checks that the log begins
    // with head.
    EXPECT_EQ(log.rfind(head, 0), 0u) << log;
    // The length is compared first, because the subtraction would wrap round on a log shorter than
    // tail.
    EXPECT_TRUE(log.size() > tail.size() && log.substr(log.size() - tail.size()) == tail) << log;
    // One line break means one notice, although the ledger was asked for its path and then written
    // to.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
}

TEST(LedgerPlace, AnUnwritableLedgerFailsLoudlyAndKeepsTheCap) {
    TempDir dir;
    Settings settings;
    // No directory can be created below a regular file, whatever rights the test runs with.
    write_file(dir / "blocker", "a file where the directory should be");
    settings.set("KOLMIR_USAGE_LOG_DIR", (dir / "blocker" / "usage").string());
    settings.set("KOLMIR_DEEPGRAM_CAP_MINUTES", "10");
    UsageLedger ledger(settings, dir / "app" / "bin");
    // Passes because nothing has been used yet and a ledger that does not exist counts as zero.
    EXPECT_NO_THROW(ledger.check_ceiling());
    try {
        ledger.log_session(12, "nova-3");
        FAIL() << "the append did not fail";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find((dir / "blocker" / "usage").string()),
                  std::string::npos)
            << e.what();
    }
    // The minutes that could not be written still count in this process.
    EXPECT_DOUBLE_EQ(ledger.total_minutes(), 12);
    // The 12 minutes held in memory exceed the cap of 10, so a failed write does not open the way
    // to further use.
    EXPECT_THROW(ledger.check_ceiling(), UsageCeilingExceeded);
}

TEST(LedgerPlace, ALedgerThatCannotBeReadRefusesInsteadOfCountingZero) {
    TempDir dir;
    Settings settings;
    settings.set("KOLMIR_USAGE_LOG_DIR", dir.path().string());
    // A directory in the ledger's place exists but cannot be read as a file, which differs from a
    // missing ledger, where zero is the right total.
    fs::create_directories(dir / LEDGER_FILE_NAME);  // reading it fails
    UsageLedger ledger(settings, dir / "app" / "bin");
    // UsageCeilingExceeded is itself a std::runtime_error, so its handler has to come first; in
    // the other order a cap refusal would land in the general handler.
    try {
        ledger.check_ceiling();
        FAIL() << "no error";
    } catch (const UsageCeilingExceeded&) {
        FAIL() << "not a cap refusal";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("cannot read the usage ledger"), std::string::npos);
    }
}

// The result depends on the double that is stored, not on the decimal written in the source.
// Rounding the written halves upward would give 1.001, 2.68 and 0.13 for the first three. The last
// value is no tie and rounds up in the ordinary way.
TEST(Rounding, HalfwayValuesFollowTheirBinaryValue) {
    EXPECT_DOUBLE_EQ(round_to(1.0005, 3), 1.0);  // 1.000499999…
    EXPECT_DOUBLE_EQ(round_to(2.675, 2), 2.67);  // 2.67499999…
    EXPECT_DOUBLE_EQ(round_to(0.125, 2), 0.12);  // exact tie: to even
    EXPECT_DOUBLE_EQ(round_to(12.3456, 3), 12.346);
}

}  // namespace
}  // namespace kolmir::stt
