#include "sim_state.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kolmir::sim {
namespace fs = std::filesystem;

namespace {

[[noreturn]] void bad(const std::string& what) {
    throw std::runtime_error("state file: " + what);
}

const Json* member(const Json& object, const char* key) {
    const auto it = object.find(key);
    return it == object.end() || it->is_null() ? nullptr : &*it;
}

std::string string_of(const Json& object, const char* key, const std::string& fallback = "") {
    const Json* m = member(object, key);
    if (!m)
        return fallback;
    if (!m->is_string())
        bad(std::string(key) + " must be a string");
    return m->get<std::string>();
}

std::int64_t integer_of(const Json& object, const char* key, std::int64_t fallback) {
    const Json* m = member(object, key);
    if (!m)
        return fallback;
    if (!m->is_number_integer())
        bad(std::string(key) + " must be an integer");
    return m->get<std::int64_t>();
}

bool bool_of(const Json& object, const char* key) {
    const Json* m = member(object, key);
    if (!m)
        return false;
    if (!m->is_boolean())
        bad(std::string(key) + " must be true or false");
    return m->get<bool>();
}

std::vector<std::string> strings_of(const Json& object, const char* key) {
    std::vector<std::string> out;
    const Json* m = member(object, key);
    if (!m)
        return out;
    if (!m->is_array())
        bad(std::string(key) + " must be a list");
    for (const auto& item : *m) {
        if (!item.is_string())
            bad(std::string(key) + " must hold strings");
        out.push_back(item.get<std::string>());
    }
    return out;
}

Json device_json(const SimDevice& d) {
    Json j = Json::object();
    j["id"] = d.id;
    j["name"] = d.name ? Json(*d.name) : Json(nullptr);
    j["uid"] = d.uid;
    j["transport"] = d.transport;
    j["manufacturer"] = d.manufacturer;
    j["input_channels"] = d.input_channels;
    j["output_channels"] = d.output_channels;
    j["sample_rate"] = d.sample_rate;
    j["default_input"] = d.default_input;
    j["default_output"] = d.default_output;
    j["default_system_output"] = d.default_system_output;
    if (d.aggregate) {
        Json a = Json::object();
        a["member_uids"] = d.aggregate->member_uids;
        a["master_uid"] = d.aggregate->master_uid ? Json(*d.aggregate->master_uid) : Json(nullptr);
        a["stacked"] = d.aggregate->stacked;
        j["aggregate"] = std::move(a);
    } else {
        j["aggregate"] = nullptr;
    }
    return j;
}

SimDevice device_from(const Json& j) {
    if (!j.is_object())
        bad("every device must be an object");
    SimDevice d;
    d.id = integer_of(j, "id", 0);
    if (const Json* name = member(j, "name")) {
        if (!name->is_string())
            bad("name must be a string or null");
        d.name = name->get<std::string>();
    }
    d.uid = string_of(j, "uid");
    d.transport = string_of(j, "transport");
    d.manufacturer = string_of(j, "manufacturer");
    d.input_channels = static_cast<int>(integer_of(j, "input_channels", 0));
    d.output_channels = static_cast<int>(integer_of(j, "output_channels", 0));
    d.sample_rate = static_cast<int>(integer_of(j, "sample_rate", 48000));
    d.default_input = bool_of(j, "default_input");
    d.default_output = bool_of(j, "default_output");
    d.default_system_output = bool_of(j, "default_system_output");
    if (const Json* a = member(j, "aggregate")) {
        if (!a->is_object())
            bad("aggregate must be an object or null");
        SimAggregate agg;
        agg.member_uids = strings_of(*a, "member_uids");
        if (member(*a, "master_uid"))
            agg.master_uid = string_of(*a, "master_uid");
        agg.stacked = bool_of(*a, "stacked");
        d.aggregate = std::move(agg);
    }
    return d;
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read the state file " + path.string());
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

Json to_json(const SimState& state) {
    Json j = Json::object();
    Json devices = Json::array();
    for (const auto& d : state.devices)
        devices.push_back(device_json(d));
    j["devices"] = std::move(devices);
    j["next_id"] = state.next_id;
    j["xcrun_swift"] = state.xcrun_swift ? Json(*state.xcrun_swift) : Json(nullptr);
    Json failures = Json::object();
    failures["compile_error"] = state.failures.compile_error;
    failures["create_aggregate_status"] = state.failures.create_aggregate_status;
    failures["set_default_output_status"] = state.failures.set_default_output_status;
    failures["hang"] = state.failures.hang;
    j["failures"] = std::move(failures);
    Json delays = Json::object();
    for (const auto& [tool, ms] : state.delays_ms)
        delays[tool] = ms;
    j["delays_ms"] = std::move(delays);
    j["applications"] = state.applications;
    return j;
}

SimState state_from_json(const Json& j) {
    if (!j.is_object())
        bad("the top level must be an object");
    SimState state;
    if (const Json* devices = member(j, "devices")) {
        if (!devices->is_array())
            bad("devices must be a list");
        for (const auto& d : *devices)
            state.devices.push_back(device_from(d));
    }
    state.next_id = integer_of(j, "next_id", 100);
    for (const auto& d : state.devices)
        state.next_id = std::max(state.next_id, d.id + 1);
    if (member(j, "xcrun_swift"))
        state.xcrun_swift = string_of(j, "xcrun_swift");
    if (const Json* f = member(j, "failures")) {
        if (!f->is_object())
            bad("failures must be an object");
        state.failures.compile_error = bool_of(*f, "compile_error");
        state.failures.create_aggregate_status = integer_of(*f, "create_aggregate_status", 0);
        state.failures.set_default_output_status = integer_of(*f, "set_default_output_status", 0);
        state.failures.hang = strings_of(*f, "hang");
    }
    if (const Json* delays = member(j, "delays_ms")) {
        if (!delays->is_object())
            bad("delays_ms must be an object");
        for (const auto& [tool, ms] : delays->items()) {
            if (!ms.is_number_integer())
                bad("delays_ms values must be integers");
            state.delays_ms[tool] = ms.get<int>();
        }
    }
    if (member(j, "applications"))
        state.applications = strings_of(j, "applications");
    return state;
}

SimDevice& add_device(SimState& state, SimDevice device) {
    device.id = state.next_id++;
    state.devices.push_back(std::move(device));
    return state.devices.back();
}

SimState fresh_mac(bool with_blackhole) {
    SimState state;
    SimDevice mic;
    mic.name = "MacBook Air Microphone";
    mic.uid = "BuiltInMicrophoneDevice";
    mic.transport = "builtin";
    mic.manufacturer = "Apple Inc.";
    mic.input_channels = 1;
    mic.default_input = true;
    add_device(state, mic);
    SimDevice speakers;
    speakers.name = "MacBook Air Speakers";
    speakers.uid = "BuiltInSpeakerDevice";
    speakers.transport = "builtin";
    speakers.manufacturer = "Apple Inc.";
    speakers.output_channels = 2;
    speakers.default_output = true;
    speakers.default_system_output = true;
    add_device(state, speakers);
    if (with_blackhole) {
        SimDevice blackhole;
        blackhole.name = "BlackHole 2ch";
        blackhole.uid = "BlackHole2ch_UID";
        blackhole.transport = "virtual";
        blackhole.manufacturer = "Existential Audio Inc.";
        blackhole.input_channels = 2;
        blackhole.output_channels = 2;
        add_device(state, blackhole);
    }
    return state;
}

StateFile::StateFile(fs::path path) : path_(std::move(path)) {}

StateFile StateFile::from_environment() {
    const char* path = std::getenv("KOLMIR_SIM_MAC_STATE");
    if (!path || !*path)
        throw std::runtime_error("KOLMIR_SIM_MAC_STATE is not set");
    return StateFile(path);
}

fs::path StateFile::events_path() const {
    return path_.string() + ".events";
}

StateFile::Lock::Lock(const StateFile& file, bool exclusive) : file_(file) {
    const std::string lock_path = file.path_.string() + ".lock";
    fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) {
        throw std::runtime_error("cannot open " + lock_path + ": " + std::strerror(errno));
    }
    while (::flock(fd_, exclusive ? LOCK_EX : LOCK_SH) != 0) {
        if (errno == EINTR)
            continue;
        const int error = errno;
        ::close(fd_);
        throw std::runtime_error("cannot lock " + lock_path + ": " + std::strerror(error));
    }
}

StateFile::Lock::~Lock() {
    if (fd_ >= 0)
        ::close(fd_);  // closing releases the lock
}

SimState StateFile::Lock::load() const {
    const auto parsed = parse_json(read_text(file_.path_));
    if (!parsed)
        throw std::runtime_error("the state file " + file_.path_.string() + " is not JSON");
    return state_from_json(*parsed);
}

void StateFile::Lock::save(const SimState& state) const {
    const fs::path temporary = file_.path_.string() + ".new";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << to_json(state).dump(2) << '\n';
        if (!out)
            throw std::runtime_error("cannot write " + temporary.string());
    }
    fs::rename(temporary, file_.path_);
}

void StateFile::Lock::event(Json event) const {
    std::ofstream out(file_.events_path(), std::ios::binary | std::ios::app);
    out << json_text(event) << '\n';
}

void StateFile::write(const SimState& state) const {
    Lock lock(*this, true);
    lock.save(state);
}

SimState StateFile::read() const {
    Lock lock(*this, false);
    return lock.load();
}

std::vector<Json> StateFile::events() const {
    Lock lock(*this, false);
    std::vector<Json> events;
    std::ifstream in(events_path());
    std::string line;
    while (std::getline(in, line)) {
        if (auto e = parse_json(line))
            events.push_back(std::move(*e));
    }
    return events;
}

}  // namespace kolmir::sim
