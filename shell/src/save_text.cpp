#include "save_text.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

namespace kolmir::shell {
namespace {

std::string errno_text(int err) {
    return std::strerror(err);
}

bool is_space(char c) {
    return c == ' ' || c == '\t';
}

}  // namespace

std::string sanitize_file_name(std::string_view suggested) {
    std::string name;
    name.reserve(suggested.size());
    for (const char c : suggested) {
        const auto byte = static_cast<unsigned char>(c);
        name.push_back(c == '/' || c == '\\' || byte < 0x20 || byte == 0x7f ? '_' : c);
    }
    std::size_t start = 0;
    while (start < name.size() && (name[start] == '.' || is_space(name[start]))) {
        ++start;
    }
    name.erase(0, start);
    while (!name.empty() && is_space(name.back())) {
        name.pop_back();
    }
    if (name.size() > 255) {
        std::size_t cut = 255;
        // Back to the first byte of a UTF-8 sequence, so no character is cut in half.
        while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) {
            --cut;
        }
        name.resize(cut);
    }
    return name.empty() ? std::string(FALLBACK_FILE_NAME) : name;
}

std::variant<SaveTextRequest, std::string> parse_save_text_args(const Json& args) {
    if (!args.is_object()) {
        return std::string("arguments must be an object with `suggested_name` and `text`");
    }
    const auto name = args.find("suggested_name");
    if (name == args.end() || !name->is_string()) {
        return std::string("missing string argument `suggested_name`");
    }
    const auto text = args.find("text");
    if (text == args.end() || !text->is_string()) {
        return std::string("missing string argument `text`");
    }
    const auto& body = text->get_ref<const std::string&>();
    if (body.size() > MAX_SAVE_TEXT_BYTES) {
        return "the text is too large to save: " + std::to_string(body.size()) +
               " bytes, at most " + std::to_string(MAX_SAVE_TEXT_BYTES);
    }
    return SaveTextRequest{sanitize_file_name(name->get_ref<const std::string&>()), body};
}

std::optional<std::string> write_text_atomically(const std::filesystem::path& path,
                                                 std::string_view text) {
    const std::filesystem::path folder = path.parent_path().empty() ? "." : path.parent_path();
    const std::string failed = "cannot save " + path.string() + ": ";
    std::random_device random;
    std::filesystem::path temp;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        temp = folder / ("." + path.filename().string() + "." + std::to_string(random()) + ".tmp");
        // 0666 less the umask, like any new file the user saves.
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) {
            return failed + errno_text(errno);
        }
    }
    if (fd < 0) {
        return failed + "no free temporary name in " + folder.string();
    }
    const auto give_up = [&](int err) {
        ::close(fd);
        ::unlink(temp.c_str());
        return failed + errno_text(err);
    };
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return give_up(errno);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) {
        return give_up(errno);
    }
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        return failed + errno_text(err);
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        return failed + errno_text(err);
    }
    return std::nullopt;
}

}  // namespace kolmir::shell
