#include "call_fixture.h"

#include <sqlite3.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>

#include "local_api.h"

namespace kolmir::call::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kolmir::testing::read_file;
using kolmir::testing::write_file;

ScriptedFeed paced_feed(std::optional<std::size_t> stall_after) {
    ScriptedFeed feed;
    feed.pace = 100ms;
    auto streams = std::make_shared<std::atomic<int>>(0);  // shared by every stream's copy
    feed.block = [stall_after, streams](std::size_t k, std::size_t frames,
                                        int channels) -> std::optional<std::vector<float>> {
        // One variable per thread, so streams playing side by side keep their own numbers without
        // a lock. It is set again at block 0, so a thread that later plays another stream takes a
        // new number.
        thread_local int number = 0;  // the player thread's stream
        if (k == 0)
            number = ++*streams;
        // The number is assigned before this test, so a limit of 0 stalls the first stream at
        // once. With 5, the first stream delivers blocks 0 to 4, about half a second at this pace,
        // and nothing from block 5 on, while stream 2 is unaffected.
        if (stall_after && number == 1 && k >= *stall_after)
            return std::nullopt;
        return std::vector<float>(frames * channels, 0.1f);
    };
    return feed;
}

Json result(Json at, int channel, const std::string& transcript, bool is_final, double start,
            double duration, double confidence) {
    return Json{{"at", std::move(at)},     {"channel", channel}, {"transcript", transcript},
                {"is_final", is_final},    {"start", start},     {"duration", duration},
                {"confidence", confidence}};
}

CallServiceFixture::CallServiceFixture(Options options) : options_(std::move(options)) {
    mac = std::make_unique<kolmir::testing::SimulatedMac>();
    stt = std::make_unique<stt::testing::SttStandIn>(
        dir.path(), stt::testing::SttStandIn::Options{"scripted", options_.script, {}});
    // OpenSSL reads it when the stream's trust store is loaded; no other thread runs yet.
    setenv("SSL_CERT_FILE", stt->ca_bundle().c_str(), 1);

    settings.set("HOME", (dir / "home").string());
    settings.set("KOLMIR_DATA_DIR", (dir / "data").string());
    settings.set("KOLMIR_USAGE_LOG_DIR", (dir / "usage").string());
    settings.set("KOLMIR_DEEPGRAM_URL", stt->url());
    if (options_.with_key)
        settings.set("DEEPGRAM_API_KEY", stt::testing::SttStandIn::API_KEY);
    // A backend that is not there: uploads fail at once and stay queued.
    settings.set("KOLMIR_SERVER_URL",
                 "http://127.0.0.1:" + std::to_string(kolmir::testing::free_port()));
    settings.set("KOLMIR_BACKEND_TIMEOUT_S", "2");
    settings.set("KOLMIR_AGG_SUBDEVICES", "BlackHole 2ch,MacBook Air Microphone");
    mac->configure(settings);

    // Added before the service starts, so the device is already there when the service first looks
    // for it.
    if (options_.device_present) {
        machine->add_device(ScriptedDevice{DEVICE, 3, 48000, {}, {}, {}, options_.feed});
        device_added_ = true;
    }
    if (options_.mirror_aggregate) {
        // swift runs the real simulated tool, then waits until the test has matched the
        // scripted devices to the simulated Mac (at most 10 s).
        const fs::path real = mac->root() / "real";
        fs::create_directories(real);
        fs::create_symlink(kolmir::testing::SimulatedMac::executable(), real / "swift");
        const std::string marker = (dir / "rebuilt").string();
        // The marker's name ends in the shell's process id, so overlapping runs wait on separate
        // files. The real tool's exit status is saved first and returned after the wait, so a
        // failed rebuild still reports failure.
        mac->replace_tool("swift", "\"" + (real / "swift").string() + "\" \"$@\"\nrc=$?\n: > \"" +
                                       marker + ".$$\"\nn=0\nwhile [ -e \"" + marker +
                                       ".$$\" ] && [ $n -lt 1000 ]; do /bin/sleep 0.01; "
                                       "n=$((n+1)); done\nexit $rc");
        // Started only after device_added_ has its first value, because that flag has no lock and
        // belongs to this thread from here on.
        mirror_ = std::thread([this] { mirror_loop(); });
    }

    LocalApiService::Options service_options;
    service_options.audio_backend = machine->factory();
    service_ =
        std::make_unique<kolmir::testing::RunningService>(settings, nullptr, service_options);
    // The session goes into the service's own stores, so this has to follow the service's
    // creation.
    if (options_.signed_in)
        api().stores().save_session(Json{{"token", "token-1"}, {"user", "Me"}, {"email", EMAIL}});
}

CallServiceFixture::~CallServiceFixture() {
    // The service goes first, while the mirror thread still runs: a swift run in progress can then
    // have its marker removed instead of waiting out its limit. Only then is the thread told to
    // quit and joined.
    service_.reset();
    quit_ = true;
    if (mirror_.joinable())
        mirror_.join();
    unsetenv("SSL_CERT_FILE");
}

// Adds or removes the scripted device only when its presence has changed, so repeated rebuilds
// that leave the device there do not add it twice.
void CallServiceFixture::sync_device_with_mac() {
    const auto state = mac->state();
    const bool present = kolmir::testing::device_named(state, DEVICE) != nullptr;
    if (present && !device_added_)
        machine->add_device(ScriptedDevice{DEVICE, 3, 48000, {}, {}, {}, options_.feed});
    if (!present && device_added_)
        machine->remove_device(DEVICE);
    device_added_ = present;
}

void CallServiceFixture::mirror_loop() {
    while (!quit_) {
        for (const auto& entry : fs::directory_iterator(dir.path())) {
            const std::string name = entry.path().filename().string();
            if (name.rfind("rebuilt.", 0) != 0)
                continue;
            // The devices are matched before the marker is removed, because the removal is what
            // lets the waiting swift run return.
            sync_device_with_mac();
            std::error_code ignored;
            // The overload with an error code does not throw, which on this thread would end the
            // process. A marker that could not be removed is met again on the next pass.
            fs::remove(entry.path(), ignored);
        }
        std::this_thread::sleep_for(5ms);
    }
}

void CallServiceFixture::unplug() {
    mac->update([](kolmir::sim::SimState& s) {
        std::erase_if(s.devices, [](const auto& d) { return d.name == DEVICE; });
    });
    machine->remove_device(DEVICE);
}

HttpResult CallServiceFixture::post(const std::string& target, const std::string& body) {
    return kolmir::testing::http_post(port(), target, body);
}

HttpResult CallServiceFixture::start(const std::string& entity_id) {
    return post("/call/start", json_text(Json{{"entity_id", entity_id}}));
}

HttpResult CallServiceFixture::stop() {
    return post("/call/stop", "");
}

std::vector<Json> CallServiceFixture::connections() {
    std::vector<Json> out;
    for (const auto& c : stt->connections()["connections"])
        out.push_back(c);
    return out;
}

std::vector<Json> CallServiceFixture::accepted_connections() {
    std::vector<Json> out;
    for (auto& c : connections()) {
        // A record without a handshake entry reads as an empty string and is left out.
        if (c.value("handshake", "") == "accepted")
            out.push_back(std::move(c));
    }
    return out;
}

std::vector<Json> CallServiceFixture::ledger_records() const {
    std::vector<Json> out;
    std::istringstream in(read_file(dir / "usage" / "deepgram_usage.jsonl"));
    for (std::string line; std::getline(in, line);) {
        // A line that does not parse is skipped, so one incomplete record does not hide the
        // others.
        if (auto parsed = parse_json(line))
            out.push_back(std::move(*parsed));
    }
    return out;
}

std::size_t CallServiceFixture::journal_rows() const {
    sqlite3* db = nullptr;
    const std::string path = (dir / "data" / "buffer.db").string();
    std::size_t rows = 0;
    // Read-only mode does not create a missing database. If opening, preparing or stepping fails,
    // the result stays 0, the same as for an empty journal.
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM call_journal", -1, &stmt, nullptr) ==
                SQLITE_OK &&
            sqlite3_step(stmt) == SQLITE_ROW)
            rows = static_cast<std::size_t>(sqlite3_column_int64(stmt, 0));
        sqlite3_finalize(stmt);
    }
    // Runs after a failed open too, since SQLite may hand back a handle even then; closing a null
    // one does nothing.
    sqlite3_close(db);
    return rows;
}

std::size_t CallServiceFixture::rebuilds() const {
    std::size_t n = 0;
    for (const auto& e : mac->events("swift", "run")) {
        const auto& args = e["args"];
        // The size is checked before the second argument is read, so shorter runs are passed over,
        // as are runs naming another device.
        if (args.size() >= 2 && args[1] == DEVICE)
            ++n;
    }
    return n;
}

}  // namespace kolmir::call::testing
