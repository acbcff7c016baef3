/*
 * Builds one tagged line per message and writes it straight to the standard error descriptor.
 * Debug messages gain a prefix and take the same path once the environment setting allows them.
 */
#include "log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace kolmir::shell {

void log_line(std::string_view message) {
    std::string line;
    // The extra 2 are the space and the newline.
    line.reserve(LOG_TAG.size() + message.size() + 2);
    line.append(LOG_TAG).append(" ").append(message).append("\n");
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        const ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;  // stderr closed or broken: nothing sensible to do with a log line
        }
        // A write may accept only part of the line; the loop goes on with the rest.
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

bool debug_enabled() {
    // Initialised on the first call, so later changes to the environment have no effect.
    static const bool enabled = [] {
        const char* v = std::getenv("KOLMIR_DEBUG");
        return v != nullptr && *v != '\0';
    }();
    return enabled;
}

void log_debug(std::string_view message) {
    if (debug_enabled()) {
        log_line(std::string("debug: ").append(message));
    }
}

LogSink stderr_sink() {
    return [](std::string_view message) { log_line(message); };
}

}  // namespace kolmir::shell
