#pragma once
// The ledger of speech-to-text minutes and the cap on their total.
//
// The ledger is an append-only JSON Lines file, deepgram_usage.jsonl, one record per closed
// connection: {"ts": "2025-03-04T17:22:05", "minutes": 12.345, "model": "nova-3",
// "session_id": null}. It lives in KOLMIR_USAGE_LOG_DIR when that is set, else in `data` beside
// the program's own directory when that can be created and written, else in `usage/` of the
// user-data directory. The directory is chosen once, at first use.
//
// Threads: meant for the service's event loop (connect and close of the stream client); its
// file I/O is a few small reads and one append per connection, short enough to do there. A
// mutex makes any other caller (a diagnostics route on a worker) safe too.

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "kolmir/json.h"

namespace kolmir {
class Settings;
}

namespace kolmir::stt {

inline constexpr double DEFAULT_CAP_MINUTES = 3000;
inline constexpr double RATE_PER_MIN = 0.0077;  // US dollars per minute, for the estimates
inline constexpr const char* LEDGER_FILE_NAME = "deepgram_usage.jsonl";

// The cap refused a new connection. Part of the run-time error family, so callers that report
// any start failure report this one too.
class UsageCeilingExceeded : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The cap from the KOLMIR_DEEPGRAM_CAP_MINUTES text: 3000 when unset, not a number, zero or
// negative.
double cap_minutes_from(const std::optional<std::string>& setting);

// The refusal text. `config_path` is the config.json the user edits to raise the cap.
std::string ceiling_message(double current, double about_to_use, double cap,
                            const std::string& config_path);

// The config.json path named in the refusal: "~/Library/Application Support/KOLMIR/config.json"
// on macOS, the real path in the user-data directory elsewhere.
std::string config_path_for_message(const Settings& settings);

// `value` rounded to `digits` decimals the way Python's round() does it (from the exact binary
// value, ties to even).
double round_to(double value, int digits);

class UsageLedger {
  public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    // The one ledger of the orchestrator process (settings of the process, the program's own
    // directory).
    static UsageLedger& process();

    // `program_dir` is the directory the program runs from; the default ledger directory is
    // `data` in its parent. `now` is the wall clock (replaceable for tests).
    UsageLedger(Settings& settings, std::filesystem::path program_dir, Clock now = {});

    // Throws UsageCeilingExceeded when the recorded total plus `minutes` is above the cap (a
    // total equal to the cap passes). Throws std::runtime_error when the ledger exists but
    // cannot be read: an unreadable ledger must not lift the cap.
    void check_ceiling(double minutes = 0);
    // Appends one record. Throws std::runtime_error when it cannot be written; the minutes are
    // then still counted by this process's checks, so a broken ledger never lifts the cap.
    void log_session(double minutes, const std::string& model,
                     const std::optional<std::string>& session_id = std::nullopt);
    double total_minutes();
    // Records whose "ts" falls in the current UTC month.
    double minutes_this_month();
    // {"total_minutes", "this_month_minutes", "approx_spend_usd", "sessions", "cap_minutes",
    //  "pct_of_cap"}
    Json summary();
    // The current cap (read from the settings at every call).
    double cap_minutes() const;
    // The ledger file; chooses its directory at the first call.
    std::filesystem::path path();

  private:
    struct Totals {
        double total = 0;
        double this_month = 0;
        std::size_t records = 0;
    };
    std::filesystem::path path_locked();
    Totals read_totals_locked();
    std::filesystem::path choose_directory() const;

    Settings& settings_;
    const std::filesystem::path program_dir_;
    const Clock now_;

    std::mutex mutex_;
    std::optional<std::filesystem::path> path_;  // guarded by mutex_
    double unrecorded_minutes_ = 0;              // guarded by mutex_: appends that failed
};

}  // namespace kolmir::stt
