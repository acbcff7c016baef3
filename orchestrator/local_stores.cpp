#include "local_stores.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <random>
#include <sstream>
#include <system_error>

#include "kolmir/settings.h"

namespace kolmir {
namespace fs = std::filesystem;

fs::path default_user_data_dir(const Settings& settings) {
    const fs::path home = settings.get_nonempty_or("HOME", "/");
#ifdef __APPLE__
    return home / "Library" / "Application Support" / "KOLMIR";
#else
    const auto xdg = settings.get("XDG_DATA_HOME");
    if (xdg && !xdg->empty() && fs::path(*xdg).is_absolute())
        return fs::path(*xdg) / "KOLMIR";
    return home / ".local" / "share" / "KOLMIR";
#endif
}

fs::path resolve_user_data_dir(const Settings& settings) {
    const auto override_dir = settings.get("KOLMIR_DATA_DIR");
    fs::path dir = (override_dir && !override_dir->empty()) ? fs::path(*override_dir)
                                                            : default_user_data_dir(settings);
    fs::create_directories(dir);
    return dir;
}

Json read_json_object(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return Json::object();
    std::ostringstream text;
    text << in.rdbuf();
    auto value = parse_json(text.str());
    if (!value || !value->is_object())
        return Json::object();
    return std::move(*value);
}

void write_json_private(const fs::path& path, const Json& value) {
    const std::string text = json_text(value);
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    const fs::path temp = path.parent_path() / ("." + path.filename().string() + ".tmp" +
                                                std::to_string(rng() % 1000000000));
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        throw std::system_error(errno, std::generic_category(), "cannot write " + path.string());
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            const int err = errno;
            ::close(fd);
            ::unlink(temp.c_str());
            throw std::system_error(err, std::generic_category(), "cannot write " + path.string());
        }
        written += static_cast<std::size_t>(n);
    }
    ::fchmod(fd, 0600);  // a failure here still counts as a save
    ::fsync(fd);
    ::close(fd);
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        throw std::system_error(err, std::generic_category(), "cannot replace " + path.string());
    }
    ::chmod(path.c_str(), 0600);
}

LocalStores::LocalStores(fs::path data_dir) : data_dir_(std::move(data_dir)) {
    fs::create_directories(data_dir_);
}

const fs::path& LocalStores::user_data_dir() const {
    std::error_code ignored;
    fs::create_directories(data_dir_, ignored);
    return data_dir_;
}

Json LocalStores::load_session() const {
    return read_json_object(session_path());
}

void LocalStores::save_session(const Json& data) const {
    write_json_private(session_path(), data);
}

void LocalStores::clear_session() const {
    std::error_code ignored;
    fs::remove(session_path(), ignored);
}

Json LocalStores::load_user_config() const {
    return read_json_object(config_path());
}

void LocalStores::save_user_config(const Json& cfg) const {
    write_json_private(config_path(), cfg);
}

std::string stored_token(const Json& session) {
    const auto it = session.find("token");
    if (it == session.end() || !it->is_string())
        return {};
    return it->get<std::string>();
}

}  // namespace kolmir
