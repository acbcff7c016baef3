/*
 * Turns NAME=value text into a list of pairs in file order. read_dotenv loads the file and hands
 * its text to parse_dotenv, which checks each name and unquotes each value. Lines that do not fit
 * are dropped without an error, and a repeated name stays in the list twice, for the caller to
 * settle.
 */
#include "dotenv.h"

#include <cctype>
#include <fstream>
#include <sstream>

#include "kolmir/text.h"

namespace kolmir {
namespace {

bool valid_name(const std::string& name) {
    // The cast is needed because a non-ASCII byte can be a negative char, which isdigit and
    // isalnum do not accept.
    if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0]))) return false;
    for (char c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
    }
    return true;
}

std::string unquote(const std::string& raw) {
    if (raw.size() >= 2 && raw.front() == '\'' && raw.back() == '\'') {
        return raw.substr(1, raw.size() - 2);
    }
    if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') {
        std::string out;
        for (std::size_t i = 1; i + 1 < raw.size(); ++i) {
            // A backslash just before the closing quote has nothing to escape and is kept: "a\"
            // gives a\.
            if (raw[i] == '\\' && i + 2 < raw.size()) {
                const char next = raw[++i];
                switch (next) {
                    case 'n': out += '\n'; break;
                    case 't': out += '\t'; break;
                    // Covers \" and \\, and also drops the backslash of an unknown escape, so \q
                    // gives q.
                    default: out += next;
                }
            } else {
                out += raw[i];
            }
        }
        return out;
    }
    // The space is part of the match: a#b stays whole, while a #b gives a.
    const auto comment = raw.find(" #");
    return trim(comment == std::string::npos ? raw : raw.substr(0, comment));
}

}  // namespace

std::vector<std::pair<std::string, std::string>> parse_dotenv(const std::string& text) {
    std::vector<std::pair<std::string, std::string>> entries;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        line = trim(line);
        if (line.empty() || line[0] == '#') continue;
        if (line.rfind("export ", 0) == 0) line = trim(line.substr(7));
        // Splits at the first equals sign, so A=b=c gives the value b=c.
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string name = trim(line.substr(0, eq));
        if (!valid_name(name)) continue;
        entries.emplace_back(std::move(name), unquote(trim(line.substr(eq + 1))));
    }
    return entries;
}

std::vector<std::pair<std::string, std::string>> read_dotenv(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return {};
    return parse_dotenv(text.str());
}

}  // namespace kolmir
