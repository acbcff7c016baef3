#include "config.h"

#include <cctype>
#include <charconv>
#include <fstream>
#include <set>
#include <sstream>

#include "crypto.h"
#include "kolmir/json.h"
#include "kolmir/settings.h"

namespace kolmir::backend_dev {
namespace fs = std::filesystem;

namespace {

std::uint16_t parse_port(const std::string& text) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value > 65535) {
        throw ConfigError("--port needs a number from 0 to 65535, not \"" + text + "\"");
    }
    return static_cast<std::uint16_t>(value);
}

fs::path default_data_dir(const Settings& settings) {
    const auto xdg = settings.get("XDG_DATA_HOME");
    if (xdg && !xdg->empty() && fs::path(*xdg).is_absolute()) {
        return fs::path(*xdg) / "kolmir-backend-dev";
    }
    return fs::path(settings.get_nonempty_or("HOME", "/")) / ".local" / "share" /
           "kolmir-backend-dev";
}

}  // namespace

std::string lower_case(std::string text) {
    for (auto& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string account_id_for(const std::string& email) {
    return "usr_" + sha256_hex(lower_case(email)).substr(0, 16);
}

const char* usage_text() {
    return "usage: kolmir-backend-dev [--port N] [--host ADDRESS] [--data-dir DIR] "
           "[--accounts FILE] [--seed-entities FILE]\n"
           "  --port N         port to listen on (default 8000; 0 picks a free one)\n"
           "  --host ADDRESS   address to listen on (default 127.0.0.1)\n"
           "  --data-dir DIR   where backend.db lives (default "
           "$XDG_DATA_HOME/kolmir-backend-dev or ~/.local/share/kolmir-backend-dev)\n"
           "  --accounts FILE  JSON array of extra accounts: [{\"email\", \"password\", "
           "\"name\"}]\n"
           "  --seed-entities FILE  JSON array of entities [{\"name\", \"type\", "
           "\"description\"}] created at start when there are none\n"
           "settings: KOLMIR_DEV_DEMO_PASSWORD (password of demo@kolmir.dev; generated and "
           "printed when unset), KOLMIR_DEV_ADMIN_TOKEN (enables the /admin routes)\n";
}

CommandLine parse_command_line(const std::vector<std::string>& args) {
    CommandLine out;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        std::optional<std::string> value;
        if (const auto eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
        }
        if (name == "--help" || name == "-h") {
            out.help = true;
            continue;
        }
        if (name != "--port" && name != "--host" && name != "--data-dir" && name != "--accounts" &&
            name != "--seed-entities") {
            throw ConfigError("unknown option \"" + args[i] + "\"");
        }
        if (!value) {
            if (i + 1 >= args.size())
                throw ConfigError(name + " needs a value");
            value = args[++i];
        }
        if (value->empty())
            throw ConfigError(name + " needs a non-empty value");
        if (name == "--port") {
            out.port = parse_port(*value);
        } else if (name == "--host") {
            out.host = *value;
        } else if (name == "--data-dir") {
            out.data_dir = fs::path(*value);
        } else if (name == "--seed-entities") {
            out.seed_entities_file = fs::path(*value);
        } else {
            out.accounts_file = fs::path(*value);
        }
    }
    return out;
}

namespace {

// The JSON array held by a file of the command line; `what` names the file in messages.
Json read_array_file(const fs::path& path, const std::string& what) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw ConfigError("cannot read the " + what + " " + path.string());
    std::ostringstream text;
    text << in.rdbuf();
    const auto parsed = parse_json(text.str());
    const std::string where = what + " " + path.string();
    if (!parsed)
        throw ConfigError(where + " is not valid JSON");
    if (!parsed->is_array())
        throw ConfigError(where + " must hold a JSON array");
    return *parsed;
}

// A string member of an entry of such a file: required ones must be non-empty; a missing or
// null optional one reads as "".
std::string text_member(const Json& item, const char* member, bool required,
                        const std::string& at) {
    const auto it = item.find(member);
    if (it == item.end() || it->is_null()) {
        if (required)
            throw ConfigError(at + " lacks \"" + member + "\"");
        return {};
    }
    if (!it->is_string() || (required && it->get<std::string>().empty())) {
        throw ConfigError(at + ": \"" + member + "\" must be a" + (required ? " non-empty" : "") +
                          " string");
    }
    return it->get<std::string>();
}

}  // namespace

std::vector<Account> load_accounts_file(const fs::path& path) {
    const Json list = read_array_file(path, "accounts file");
    std::vector<Account> accounts;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const Json& item = list[i];
        const std::string at = "accounts file " + path.string() + ", entry " + std::to_string(i);
        if (!item.is_object())
            throw ConfigError(at + " is not an object");
        Account account;
        account.email = text_member(item, "email", true, at);
        account.password = text_member(item, "password", true, at);
        account.name = text_member(item, "name", false, at);
        if (account.email.find('@') == std::string::npos) {
            throw ConfigError(at + ": \"" + account.email + "\" is not an e-mail address");
        }
        if (account.name.empty())
            account.name = account.email.substr(0, account.email.find('@'));
        account.id = account_id_for(account.email);
        accounts.push_back(std::move(account));
    }
    return accounts;
}

std::vector<NewEntity> load_seed_entities_file(const fs::path& path) {
    const Json list = read_array_file(path, "seed file");
    std::vector<NewEntity> entities;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const Json& item = list[i];
        const std::string at = "seed file " + path.string() + ", entry " + std::to_string(i);
        if (!item.is_object())
            throw ConfigError(at + " is not an object");
        entities.push_back(NewEntity{text_member(item, "name", true, at),
                                     text_member(item, "type", true, at),
                                     text_member(item, "description", false, at)});
    }
    return entities;
}

Config make_config(const CommandLine& command_line, const Settings& settings) {
    Config config;
    config.host = command_line.host;
    config.port = command_line.port;
    config.data_dir = command_line.data_dir ? *command_line.data_dir : default_data_dir(settings);

    Account demo;
    demo.email = DEMO_EMAIL;
    demo.name = DEMO_NAME;
    demo.id = account_id_for(demo.email);
    if (settings.has_nonempty(DEMO_PASSWORD_SETTING)) {
        demo.password = *settings.get(DEMO_PASSWORD_SETTING);
    } else {
        demo.password = random_hex(8);
        config.demo_password_generated = true;
    }
    config.accounts.push_back(std::move(demo));

    if (command_line.accounts_file) {
        std::set<std::string> seen{lower_case(DEMO_EMAIL)};
        for (auto& account : load_accounts_file(*command_line.accounts_file)) {
            if (!seen.insert(lower_case(account.email)).second) {
                throw ConfigError("accounts file " + command_line.accounts_file->string() + ": " +
                                  account.email + " appears twice (the demo account " +
                                  "takes its password from " + DEMO_PASSWORD_SETTING + ")");
            }
            config.accounts.push_back(std::move(account));
        }
    }
    if (command_line.seed_entities_file) {
        config.seed_entities = load_seed_entities_file(*command_line.seed_entities_file);
    }
    if (settings.has_nonempty(ADMIN_TOKEN_SETTING)) {
        config.admin_token = *settings.get(ADMIN_TOKEN_SETTING);
    }
    return config;
}

}  // namespace kolmir::backend_dev
