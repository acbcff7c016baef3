/*
 * Admits an address by its scheme alone. url_scheme extracts and lower-cases the scheme, and
 * may_open_url compares it with a fixed list, refusing whatever has no readable scheme.
 */
#include "link_rule.h"

#include <array>

namespace kolmir::shell {
namespace {

bool is_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr std::array<std::string_view, 4> OPENABLE_SCHEMES{"http", "https", "mailto", "tel"};

}  // namespace

std::optional<std::string> url_scheme(std::string_view url) {
    if (url.empty() || !is_alpha(url.front())) {
        return std::nullopt;
    }
    std::string scheme;
    for (char c : url) {
        if (c == ':') {
            return scheme;
        }
        if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') {
            return std::nullopt;
        }
        scheme.push_back(lower(c));
    }
    return std::nullopt;  // no ':' at all
}

bool may_open_url(std::string_view url) {
    const auto scheme = url_scheme(url);
    if (!scheme) {
        return false;
    }
    for (std::string_view allowed : OPENABLE_SCHEMES) {
        if (*scheme == allowed) {
            return true;
        }
    }
    return false;
}

}  // namespace kolmir::shell
