#include "kolmir/log.h"

#include <iostream>
#include <mutex>
#include <string>

namespace kolmir {
namespace {

std::mutex& log_mutex() {
    static std::mutex m;
    return m;
}

void write_line(std::ostream& out, std::string_view line) {
    std::string text;
    text.reserve(line.size() + 1);
    text.append(line);
    text.push_back('\n');
    std::lock_guard lock(log_mutex());
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.flush();
    out.clear();  // a closed stream must not silence later lines
}

}  // namespace

void log_line(std::string_view line) { write_line(std::cout, line); }
void log_error_line(std::string_view line) { write_line(std::cerr, line); }

}  // namespace kolmir
