#include "kolmir/settings.h"

#include <mutex>

extern char** environ;

namespace kolmir {

Settings& Settings::process() {
    static Settings instance(environ);
    return instance;
}

Settings::Settings(char** envp) {
    for (char** entry = envp; entry && *entry; ++entry) {
        std::string_view text(*entry);
        const auto eq = text.find('=');
        if (eq == std::string_view::npos || eq == 0) continue;
        values_.emplace(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
    }
}

std::optional<std::string> Settings::get(std::string_view name) const {
    std::shared_lock lock(mutex_);
    const auto it = values_.find(name);
    if (it == values_.end()) return std::nullopt;
    return it->second;
}

std::string Settings::get_nonempty_or(std::string_view name, std::string_view fallback) const {
    auto value = get(name);
    if (value && !value->empty()) return *value;
    return std::string(fallback);
}

bool Settings::has_nonempty(std::string_view name) const {
    auto value = get(name);
    return value && !value->empty();
}

void Settings::set(std::string_view name, std::string_view value) {
    std::unique_lock lock(mutex_);
    values_.insert_or_assign(std::string(name), std::string(value));
}

bool Settings::set_default(std::string_view name, std::string_view value) {
    std::unique_lock lock(mutex_);
    return values_.emplace(std::string(name), std::string(value)).second;
}

void Settings::unset(std::string_view name) {
    std::unique_lock lock(mutex_);
    const auto it = values_.find(name);
    if (it != values_.end()) values_.erase(it);
}

std::vector<std::string> Settings::environment_block() const {
    std::shared_lock lock(mutex_);
    std::vector<std::string> block;
    block.reserve(values_.size());
    for (const auto& [name, value] : values_) block.push_back(name + "=" + value);
    return block;
}

}  // namespace kolmir
