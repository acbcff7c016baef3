/*
 * Turns the command line and two settings into the one Config value the server starts from.
 * make_config walks the arguments first, then loads the script, then fills in the secrets, and bad
 * input at the first two stages ends in a ConfigError that names the option or file. The helpers
 * above it each handle one kind of value and keep no state between calls. A script is parsed here
 * as a check, but Config keeps the JSON itself.
 */
#include "config.h"

#include <openssl/rand.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <sstream>

#include "engines.h"
#include "kolmir/settings.h"

namespace kolmir::stt_dev {

namespace fs = std::filesystem;

namespace {

// The whole text must be digits: from_chars accepts no sign or leading space for an unsigned
// value, and the end check refuses trailing characters, so "80x", "-1" and "" all throw.
std::uint16_t parse_port(const std::string& option, const std::string& text) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value > 65535)
        throw ConfigError(option + " needs a number from 0 to 65535, not \"" + text + "\"");
    return static_cast<std::uint16_t>(value);
}

// The result is twice as long as the byte count, high half of each byte first: byte 0xA7 becomes
// "a7".
std::string random_hex(std::size_t bytes) {
    std::string raw(bytes, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1)
        throw ConfigError("no random numbers for a generated key");
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (const char c : raw) {
        out += digits[(static_cast<unsigned char>(c) >> 4) & 0xF];
        out += digits[static_cast<unsigned char>(c) & 0xF];
    }
    return out;
}

// Empty items are dropped, so "a,,b" gives a and b.
std::vector<std::string> split_list(const std::string& text) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        // Without a further comma this is the text's length, so the last item runs to the end and
        // the next position, length + 1, ends the loop.
        const auto comma = std::min(text.find(',', pos), text.size());
        const std::string item = text.substr(pos, comma - pos);
        if (!item.empty())
            out.push_back(item);
        pos = comma + 1;
    }
    return out;
}

Json load_script(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw ConfigError("cannot read the script " + path.string());
    std::ostringstream text;
    text << in.rdbuf();
    auto parsed = parse_json(text.str());
    if (!parsed)
        throw ConfigError("the script " + path.string() + " is not valid JSON");
    try {
        // Run only for its errors; the parsed entries are discarded. A malformed entry is thus
        // reported at start-up, with the file's path put before the entry's own message.
        parse_script(*parsed);
    } catch (const ScriptError& e) {
        throw ConfigError("the script " + path.string() + ": " + e.what());
    }
    return std::move(*parsed);
}

}  // namespace

const char* mode_name(Mode mode) {
    switch (mode) {
        case Mode::recognizer:
            return "recognizer";
        case Mode::scripted:
            return "scripted";
        case Mode::immediate:
            return "immediate";
    }
    // Reached only by a value outside the enumeration; a new Mode needs its own case above.
    return "?";
}

// Compares against mode_name, so each spelling is written once. The list in the loop must name
// every mode, or a missing one cannot be chosen. Matching is case-sensitive.
std::optional<Mode> mode_from_name(const std::string& name) {
    for (const Mode mode : {Mode::recognizer, Mode::scripted, Mode::immediate}) {
        if (name == mode_name(mode))
            return mode;
    }
    return std::nullopt;
}

// The defaults are written out here as plain text, so a change to those in Config has to be
// repeated here.
const char* usage_text() {
    return "usage: kolmir-stt-dev [--port N] [--admin-port N] [--host ADDRESS] "
           "[--mode recognizer|scripted|immediate] [--script FILE] [--ca-out FILE] "
           "[--san LIST] [--model-dir DIR]\n"
           "  --port N          WebSocket (wss) port (default 0: any free port)\n"
           "  --admin-port N    plain-HTTP admin port (default 0: any free port)\n"
           "  --host ADDRESS    address of both listeners (default 127.0.0.1)\n"
           "  --mode MODE       recognizer (pocketsphinx, default), scripted (needs --script) "
           "or immediate (one result per audio message)\n"
           "  --script FILE     JSON script of results for the scripted mode\n"
           "  --ca-out FILE     write the generated test CA certificate (PEM) here\n"
           "  --san LIST        the certificate's names (default IP:127.0.0.1,DNS:localhost)\n"
           "  --model-dir DIR   pocketsphinx en-us model (default "
           "/usr/share/pocketsphinx/model/en-us)\n"
           "settings: KOLMIR_DEV_STT_KEY (the API key clients must send as \"Authorization: "
           "Token <key>\"; generated and printed when unset), KOLMIR_DEV_ADMIN_TOKEN (enables "
           "the /admin routes)\n";
}

Config make_config(const std::vector<std::string>& args, const Settings& settings) {
    Config config;
    std::optional<fs::path> script_file;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        std::optional<std::string> value;
        // Splits "--name=value" at the first "=", so the value may itself contain "=". Arguments
        // without a leading "--" stay whole.
        if (const auto eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
        }
        // Parsing goes on after this, so a bad option later on the line still throws.
        if (name == "--help" || name == "-h") {
            config.help = true;
            continue;
        }
        static const char* known[] = {"--port",   "--admin-port", "--host", "--mode",
                                      "--script", "--ca-out",     "--san",  "--model-dir"};
        if (std::find(std::begin(known), std::end(known), name) == std::end(known))
            throw ConfigError("unknown option \"" + args[i] + "\"");
        if (!value) {
            if (i + 1 >= args.size())
                throw ConfigError(name + " needs a value");
            // Takes the next argument whatever it looks like and moves the index past it, so
            // "--host --port" sets the host to "--port".
            value = args[++i];
        }
        if (value->empty())
            throw ConfigError(name + " needs a non-empty value");
        if (name == "--port") {
            config.port = parse_port(name, *value);
        } else if (name == "--admin-port") {
            config.admin_port = parse_port(name, *value);
        } else if (name == "--host") {
            config.host = *value;
        } else if (name == "--mode") {
            const auto mode = mode_from_name(*value);
            if (!mode)
                throw ConfigError("--mode is recognizer, scripted or immediate, not \"" + *value +
                                  "\"");
            config.mode = *mode;
        } else if (name == "--script") {
            // Only remembered here and read after the loop, so of several --script options just
            // the last file is opened.
            script_file = fs::path(*value);
        } else if (name == "--ca-out") {
            config.ca_out = fs::path(*value);
        } else if (name == "--san") {
            config.san = split_list(*value);
        } else {
            // Only --model-dir is left at this point. An option added to the known list without
            // its own branch would end up here.
            config.model_dir = fs::path(*value);
        }
    }
    if (script_file)
        config.script = load_script(*script_file);
    // Checked after the loop so that --mode and --script may come in either order.
    if (config.mode == Mode::scripted && !config.script)
        throw ConfigError("--mode scripted needs --script FILE");

    if (settings.has_nonempty(API_KEY_SETTING)) {
        config.api_key = *settings.get(API_KEY_SETTING);
    } else {
        // 16 random bytes give a key of 32 hex digits. The flag lets a caller tell this key from a
        // configured one.
        config.api_key = random_hex(16);
        config.api_key_generated = true;
    }
    if (settings.has_nonempty(ADMIN_TOKEN_SETTING))
        config.admin_token = *settings.get(ADMIN_TOKEN_SETTING);
    return config;
}

}  // namespace kolmir::stt_dev
