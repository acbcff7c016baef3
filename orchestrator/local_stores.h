#pragma once
// The small JSON files kept in the user-data directory: session.json (the signed-in user) and
// config.json (settings the user saved). Neither is cached: every reader goes to the disk, and
// every save rewrites the whole file with owner-only permissions.

#include <filesystem>

#include "kolmir/json.h"

namespace kolmir {

class Settings;

// The platform's default user-data directory: ~/Library/Application Support/KOLMIR on macOS;
// on Linux $XDG_DATA_HOME/KOLMIR, or ~/.local/share/KOLMIR.
std::filesystem::path default_user_data_dir(const Settings& settings);

// KOLMIR_DATA_DIR when set and not empty, else the default; created with missing parents.
std::filesystem::path resolve_user_data_dir(const Settings& settings);

// Reads a JSON object from `path`; a missing, unreadable or non-object file reads as {}.
Json read_json_object(const std::filesystem::path& path);
// Writes `value` as the whole content of `path`, readable and writable by the owner only.
// The text goes to a temporary file that then replaces the old one, so a crash mid-write never
// leaves a half-written file behind.
void write_json_private(const std::filesystem::path& path, const Json& value);

class LocalStores {
public:
    explicit LocalStores(std::filesystem::path data_dir);

    // Creates the directory if it vanished meanwhile.
    const std::filesystem::path& user_data_dir() const;
    std::filesystem::path session_path() const { return data_dir_ / "session.json"; }
    std::filesystem::path config_path() const { return data_dir_ / "config.json"; }
    std::filesystem::path buffer_path() const { return data_dir_ / "buffer.db"; }

    Json load_session() const;
    void save_session(const Json& data) const;
    void clear_session() const;
    Json load_user_config() const;
    void save_user_config(const Json& cfg) const;

private:
    std::filesystem::path data_dir_;
};

// The stored bearer token when it is a non-empty string.
std::string stored_token(const Json& session);

}  // namespace kolmir
