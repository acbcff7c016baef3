#pragma once
// Start-up configuration of kolmir-backend-dev: command line, accounts and secrets from settings.
// Built once on the main thread before the server starts; read-only afterwards, so any thread may
// read it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "store.h"

namespace kolmir {
class Settings;
}

namespace kolmir::backend_dev {

inline constexpr const char* DEMO_EMAIL = "demo@kolmir.dev";
inline constexpr const char* DEMO_NAME = "Demo User";
inline constexpr const char* DEMO_PASSWORD_SETTING = "KOLMIR_DEV_DEMO_PASSWORD";
inline constexpr const char* ADMIN_TOKEN_SETTING = "KOLMIR_DEV_ADMIN_TOKEN";
inline constexpr std::uint16_t DEFAULT_PORT = 8000;

// A wrong command line or accounts file; the message says what to fix.
class ConfigError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Account {
    std::string id;  // stable: derived from the e-mail, so it survives restarts unchanged
    std::string email;
    std::string password;
    std::string name;
};

struct CommandLine {
    bool help = false;
    std::string host = "127.0.0.1";
    std::uint16_t port = DEFAULT_PORT;
    std::optional<std::filesystem::path> data_dir;
    std::optional<std::filesystem::path> accounts_file;
    std::optional<std::filesystem::path> seed_entities_file;
};

struct Config {
    std::string host;
    std::uint16_t port = DEFAULT_PORT;
    std::filesystem::path data_dir;
    std::vector<Account> accounts;  // the demo account first
    bool demo_password_generated = false;
    std::optional<std::string> admin_token;  // none: the admin routes refuse everything
    std::vector<NewEntity> seed_entities;    // created at start when there are no entities
};

// Throws ConfigError.
CommandLine parse_command_line(const std::vector<std::string>& args);
// Reads the accounts file (a JSON array of {email, password, name}); throws ConfigError.
std::vector<Account> load_accounts_file(const std::filesystem::path& path);
// Reads the seed file (a JSON array of {name, type, description?}); throws ConfigError.
std::vector<NewEntity> load_seed_entities_file(const std::filesystem::path& path);
// Combines the command line with the settings; generates the demo password when none is set.
Config make_config(const CommandLine& command_line, const Settings& settings);

std::string account_id_for(const std::string& email);
std::string lower_case(std::string text);

const char* usage_text();

}  // namespace kolmir::backend_dev
