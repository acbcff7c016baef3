#pragma once
// Hands links and files to the desktop. The GIO implementation lives in platform/gtk.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace kolmir::shell {

// Called once with nothing on success or with an error text.
using OpenerDone = std::function<void(std::optional<std::string> error)>;

class LinkOpener {
  public:
    virtual ~LinkOpener() = default;
    // Opens `url` with the desktop's default handler for its scheme.
    virtual void open_url(const std::string& url, OpenerDone done) = 0;
    // Shows an existing file selected in the file manager (or at least its folder).
    virtual void reveal_item_in_dir(const std::filesystem::path& path, OpenerDone done) = 0;
};

}  // namespace kolmir::shell
