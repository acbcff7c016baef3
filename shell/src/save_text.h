#pragma once
// app.save_text: the page hands over a text and a suggested file name; the user picks where it
// goes in the toolkit's save dialog and the shell writes it. The plain parts live here; the
// dialog is the platform's (platform/gtk/save_dialog.cpp).

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "ipc.h"

namespace kolmir::shell {

// Larger texts are refused before any dialog opens (a call's Markdown is far below this).
inline constexpr std::size_t MAX_SAVE_TEXT_BYTES = std::size_t{50} * 1024 * 1024;

// The name the dialog starts with when the page's suggestion leaves nothing usable.
inline constexpr std::string_view FALLBACK_FILE_NAME = "transcript.md";

// A plain file name from the page's suggestion: path separators and control characters become
// '_', leading dots and surrounding spaces go, at most 255 bytes (cut on a UTF-8 boundary);
// FALLBACK_FILE_NAME when nothing is left.
std::string sanitize_file_name(std::string_view suggested);

struct SaveTextRequest {
    std::string file_name;  // sanitised
    std::string text;
};

// {"suggested_name": <string>, "text": <string>} with the text at most MAX_SAVE_TEXT_BYTES;
// otherwise the message the call is refused with.
std::variant<SaveTextRequest, std::string> parse_save_text_args(const Json& args);

// Writes `text` to a new file beside `path` and renames it over `path`, so `path` holds either
// its old content or all of the text, never a part. Nothing on success, else the error text.
std::optional<std::string> write_text_atomically(const std::filesystem::path& path,
                                                 std::string_view text);

// Called once with the chosen path, or with nothing when the user cancelled.
using SaveChosen = std::function<void(std::optional<std::filesystem::path>)>;

class SaveDialog {
  public:
    virtual ~SaveDialog() = default;
    // Asks the user where to save, starting with `file_name` (already sanitised); the dialog
    // itself confirms overwriting an existing file.
    virtual void choose(const std::string& file_name, SaveChosen chosen) = 0;
};

}  // namespace kolmir::shell
