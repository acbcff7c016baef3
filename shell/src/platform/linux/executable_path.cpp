// The running executable's path on Linux: /proc/self/exe, which names the file that was
// executed (a hard link keeps its own name; symbolic links are resolved).

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/platform.h"

namespace kolmir::shell::platform {

ExecutablePath current_executable() {
    std::vector<char> buf(4096);
    for (;;) {
        const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0) {
            return {{}, std::string("cannot read /proc/self/exe: ") + std::strerror(errno)};
        }
        if (static_cast<std::size_t>(n) < buf.size()) {
            return {std::filesystem::path(std::string(buf.data(), static_cast<std::size_t>(n))),
                    {}};
        }
        buf.resize(buf.size() * 2);
    }
}

}  // namespace kolmir::shell::platform
