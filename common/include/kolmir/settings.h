#pragma once
// The one place the programs read and write their settings.
//
// Settings are environment variables of the process, but POSIX gives no safety for setenv()
// racing getenv() across threads. So the process environment is copied once, at first use, into
// this store, and from then on every reader and writer goes through it under a lock. External
// programs started later get their environment from environment_block(), never from `environ`.

#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kolmir {

class Settings {
  public:
    // The process-wide store, filled from the inherited environment on first use.
    static Settings& process();

    Settings() = default;
    explicit Settings(char** envp);

    std::optional<std::string> get(std::string_view name) const;
    // The value when it is set and not empty, otherwise `fallback`.
    std::string get_nonempty_or(std::string_view name, std::string_view fallback) const;
    bool has_nonempty(std::string_view name) const;

    void set(std::string_view name, std::string_view value);
    // Sets the value only when the name is not set yet; returns whether it did.
    bool set_default(std::string_view name, std::string_view value);
    void unset(std::string_view name);

    // "NAME=value" entries for a child process's environment.
    std::vector<std::string> environment_block() const;

  private:
    mutable std::shared_mutex mutex_;
    std::map<std::string, std::string, std::less<>> values_;  // guarded by mutex_
};

}  // namespace kolmir
