/*
 * Adds up speech-to-text minutes from a JSON Lines file and refuses further use once the total
 * would pass the cap. No total is cached: each query reads the whole file again, so records
 * appended by another process count too. check_ceiling reserves nothing; minutes enter the account
 * only when log_session appends them or, if that fails, adds them to unrecorded_minutes_. Public
 * methods that need the path or that counter take mutex_ and then call the _locked helpers, which
 * must not lock it again because it is not recursive.
 */
#include "usage_ledger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>
#include <system_error>

#include "entry.h"
#include "kolmir/log.h"
#include "kolmir/settings.h"
#include "kolmir/text.h"
#include "local_stores.h"

namespace kolmir::stt {

namespace fs = std::filesystem;

namespace {

std::string utc_text(std::chrono::system_clock::time_point when, const char* format) {
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm utc{};
    gmtime_r(&t, &utc);
    // The longest format used here gives 19 characters. A longer one must enlarge this buffer,
    // since strftime leaves its contents unspecified when the text does not fit.
    char text[32];
    std::strftime(text, sizeof text, format, &utc);
    return text;
}

std::string fixed(double value, int digits) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", digits, value);
    return text;
}

std::string errno_text(int error) {
    return std::generic_category().message(error);
}

// Writes all of `text` with one write() where the kernel allows; appends of a whole line by a
// single call are what keeps records from interleaving.
bool write_all(int fd, const std::string& text) {
    // A short write resumes at the first unwritten byte, and an interrupted call is repeated. On
    // failure errno still holds the cause for the caller.
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        written += static_cast<std::size_t>(n);
    }
    return true;
}

// Whether files can be created in `dir` (made first, with parents); `why` says why not.
bool directory_writable(const fs::path& dir, std::string& why) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
        why = ec.message();
        return false;
    }
    // Creating a real file shows what permission bits alone cannot, such as a read-only mount. The
    // process id keeps the probes of two processes apart.
    const fs::path probe = dir / (".write-test-" + std::to_string(::getpid()));
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        why = errno_text(errno);
        return false;
    }
    ::close(fd);
    ::unlink(probe.c_str());
    return true;
}

}  // namespace

double cap_minutes_from(const std::optional<std::string>& setting) {
    const std::string text = trim(setting.value_or(""));
    if (text.empty())
        return DEFAULT_CAP_MINUTES;
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(text.c_str(), &end);
    // The number must take up the whole trimmed text, so "500 min" falls back to the default
    // rather than reading as 500.
    if (end != text.c_str() + text.size() || std::isnan(value) || !(value > 0))
        return DEFAULT_CAP_MINUTES;
    return value;
}

std::string ceiling_message(double current, double about_to_use, double cap,
                            const std::string& config_path) {
    // With the default cap the estimate is 3000 * 0.0077, shown as ~$23.10.
    return "Deepgram usage ceiling would be exceeded. Current: " + fixed(current, 1) +
           " min. About to use: " + fixed(about_to_use, 1) + " min. Cap: " + fixed(cap, 0) +
           " min (~$" + fixed(cap * RATE_PER_MIN, 2) +
           "). To raise: set KOLMIR_DEEPGRAM_CAP_MINUTES in " + config_path + " and relaunch.";
}

std::string config_path_for_message(const Settings& settings) {
#ifdef __APPLE__
    (void)settings;
    // This text is for display only: file calls do not expand the tilde.
    return "~/Library/Application Support/KOLMIR/config.json";
#else
    return (default_user_data_dir(settings) / "config.json").string();
#endif
}

double round_to(double value, int digits) {
    if (!std::isfinite(value))
        return value;
    // Rounds by printing and parsing back: 12.3456 with 3 digits prints as "12.346", which is then
    // read as a double.
    return std::strtod(fixed(value, digits).c_str(), nullptr);
}

UsageLedger& UsageLedger::process() {
    // The local static is built once, at the first call, even when several threads arrive
    // together.
    static UsageLedger ledger(Settings::process(), bundle_dir());
    return ledger;
}

// Touches no file; the directory is chosen when the path is first needed. The settings are held by
// reference and must outlive the ledger, and an empty clock is replaced by the system clock.
UsageLedger::UsageLedger(Settings& settings, fs::path program_dir, Clock now)
    : settings_(settings),
      program_dir_(std::move(program_dir)),
      now_(now ? std::move(now) : Clock([] { return std::chrono::system_clock::now(); })) {}

fs::path UsageLedger::choose_directory() const {
    const auto configured = settings_.get("KOLMIR_USAGE_LOG_DIR");
    // A configured directory is taken without a write probe. If it cannot be used, log_session
    // throws instead of moving the ledger elsewhere.
    if (configured && !configured->empty())
        return fs::path(*configured);

    // `data` beside the program's directory is the natural home, but an installed application
    // often cannot write there (a system folder, a signed bundle): then the user's own data
    // directory takes the ledger, and the log says where it went.
    const fs::path beside_program = program_dir_.parent_path() / "data";
    std::string why;
    // The probe also creates the directory, so merely choosing a path can leave an empty `data`
    // folder behind.
    if (directory_writable(beside_program, why))
        return beside_program;
    const auto data_dir = settings_.get("KOLMIR_DATA_DIR");
    const fs::path user_data =
        (data_dir && !data_dir->empty()) ? fs::path(*data_dir) : default_user_data_dir(settings_);
    const fs::path fallback = user_data / "usage";
    log_line("[stt] usage ledger: cannot write " + beside_program.string() + " (" + why +
             "); using " + (fallback / LEDGER_FILE_NAME).string());
    return fallback;
}

// The caller must hold mutex_. Keeping the first choice stops a later settings change from
// splitting the records over two files.
fs::path UsageLedger::path_locked() {
    if (!path_)
        path_ = choose_directory() / LEDGER_FILE_NAME;
    return *path_;
}

fs::path UsageLedger::path() {
    std::lock_guard lock(mutex_);
    return path_locked();
}

// Needs no lock because it reads neither path_ nor unrecorded_minutes_, so methods that already
// hold mutex_ can call it.
double UsageLedger::cap_minutes() const {
    return cap_minutes_from(settings_.get("KOLMIR_DEEPGRAM_CAP_MINUTES"));
}

UsageLedger::Totals UsageLedger::read_totals_locked() {
    const fs::path file = path_locked();
    Totals totals;
    // Failed appends keep no time of their own, so their minutes count towards the current month
    // as well as the total.
    totals.total = unrecorded_minutes_;
    totals.this_month = unrecorded_minutes_;

    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        if (error == ENOENT || error == ENOTDIR)
            return totals;  // no ledger yet (or none possible there): nothing recorded
        throw std::runtime_error("cannot read the usage ledger " + file.string() + ": " +
                                 errno_text(error));
    }
    std::string content;
    char block[16384];
    for (;;) {
        const ssize_t n = ::read(fd, block, sizeof block);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // errno is copied first because close() may overwrite it.
            const int error = errno;
            ::close(fd);
            throw std::runtime_error("cannot read the usage ledger " + file.string() + ": " +
                                     errno_text(error));
        }
        if (n == 0)
            break;
        content.append(block, static_cast<std::size_t>(n));
    }
    ::close(fd);

    // Records carry UTC times that start with year and month, so comparing this prefix, such as
    // "2025-03", is enough to pick the month.
    const std::string month = utc_text(now_(), "%Y-%m");
    std::istringstream lines(content);
    std::string line;
    while (std::getline(lines, line)) {
        // Blank lines and lines cut short by a crash do not parse; the others still count.
        const auto record = parse_json(line, 8);
        if (!record || !record->is_object())
            continue;
        // An object without numeric minutes still counts as a record and adds 0 minutes.
        ++totals.records;
        const auto minutes = record->find("minutes");
        const double value =
            (minutes != record->end() && minutes->is_number()) ? minutes->get<double>() : 0.0;
        totals.total += value;
        const auto ts = record->find("ts");
        if (ts != record->end() && ts->is_string() &&
            ts->get_ref<const std::string&>().rfind(month, 0) == 0) {
            totals.this_month += value;
        }
    }
    return totals;
}

void UsageLedger::check_ceiling(double minutes) {
    std::lock_guard lock(mutex_);
    const double cap = cap_minutes();
    const double current = read_totals_locked().total;
    // With a cap of 3000 and 2990 minutes used, 10 more pass and 10.5 are refused.
    if (current + minutes > cap) {
        throw UsageCeilingExceeded(
            ceiling_message(current, minutes, cap, config_path_for_message(settings_)));
    }
}

void UsageLedger::log_session(double minutes, const std::string& model,
                              const std::optional<std::string>& session_id) {
    std::lock_guard lock(mutex_);
    const fs::path file = path_locked();
    try {
        fs::create_directories(file.parent_path());
    } catch (const fs::filesystem_error& e) {
        // Each failure exit of this method adds the minutes before it throws, so the next total
        // includes them.
        unrecorded_minutes_ += minutes;
        throw std::runtime_error("cannot create the usage ledger's directory " +
                                 file.parent_path().string() + ": " + e.code().message());
    }

    Json record = Json::object();
    record["ts"] = utc_text(now_(), "%Y-%m-%dT%H:%M:%S");
    // The file keeps three decimals, a step of 0.06 seconds, while unrecorded_minutes_ takes the
    // unrounded value.
    record["minutes"] = round_to(minutes, 3);
    record["model"] = to_valid_utf8(model);
    record["session_id"] = session_id ? Json(to_valid_utf8(*session_id)) : Json(nullptr);
    std::string text = ascii_json(record) + "\n";

    // O_APPEND places each write at the current end of the file even when another process has
    // added to it. Reading is requested too because pread below looks at the last byte.
    const int fd = ::open(file.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int error = errno;
        unrecorded_minutes_ += minutes;
        throw std::runtime_error("cannot open the usage ledger " + file.string() + ": " +
                                 errno_text(error));
    }
    // A crash may have left the last line without its line feed; appending straight after it
    // would glue this record onto that fragment and lose both.
    struct stat info {};
    if (::fstat(fd, &info) == 0 && info.st_size > 0) {
        char last = '\n';
        // The line feed joins the same string, so it and the record still go out together. The
        // broken fragment then stands on a line of its own, which read_totals_locked skips. If the
        // last byte cannot be read, the record is appended as it is.
        if (::pread(fd, &last, 1, info.st_size - 1) == 1 && last != '\n')
            text.insert(text.begin(), '\n');
    }
    const bool written = write_all(fd, text);
    const int error = errno;
    ::close(fd);
    if (!written) {
        unrecorded_minutes_ += minutes;
        throw std::runtime_error("cannot append to the usage ledger " + file.string() + ": " +
                                 errno_text(error));
    }
}

double UsageLedger::total_minutes() {
    std::lock_guard lock(mutex_);
    return read_totals_locked().total;
}

double UsageLedger::minutes_this_month() {
    std::lock_guard lock(mutex_);
    return read_totals_locked().this_month;
}

Json UsageLedger::summary() {
    std::lock_guard lock(mutex_);
    // One reading supplies every figure, so they agree with each other. Minutes from failed
    // appends are in the totals but not in the session count.
    const Totals totals = read_totals_locked();
    const double cap = cap_minutes();
    Json out = Json::object();
    out["total_minutes"] = round_to(totals.total, 1);
    out["this_month_minutes"] = round_to(totals.this_month, 1);
    out["approx_spend_usd"] = round_to(totals.total * RATE_PER_MIN, 2);
    out["sessions"] = totals.records;
    out["cap_minutes"] = cap;
    // cap_minutes_from returns only values above zero, so the division is defined. 1500 of 3000
    // minutes gives 50, and usage past the cap gives more than 100.
    out["pct_of_cap"] = round_to(100.0 * totals.total / cap, 2);
    return out;
}

}  // namespace kolmir::stt
