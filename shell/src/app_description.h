#pragma once
// The static description the shell is built from: identity, the one window, the embedded page
// and what the page may call.

#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "asset_table.h"
#include "ipc.h"

namespace kolmir::shell {

struct AppIdentity {
    std::string name = "KOLMIR";
    std::string version = "0.1.0";
    std::string identifier = "com.halvet.kolmir";
    std::string description = "KOLMIR \u2014 meeting transcript capture";
};

struct Rgb {
    unsigned char r = 0;
    unsigned char g = 0;
    unsigned char b = 0;
};

struct WindowSettings {
    std::string label = "main";
    std::string title = "KOLMIR";
    int width = 760;  // inner size, logical pixels
    int height = 900;
    int min_width = 480;
    int min_height = 640;
    std::string url;  // what the window opens
    // The page is dark only: the window takes the toolkit's dark variant (menu bar, the popup
    // list of a drop-down, scroll bars) and shows the page's canvas colour until it paints.
    bool dark = true;
    Rgb background{0x0a, 0x0a, 0x0f};
};

// The page's brand mark; the window uses it as its icon.
inline constexpr std::string_view BRAND_MARK_KEY = "kolmir-mark.svg";

// The page is served under this scheme and origin; the orchestrator's CORS policy admits it.
inline constexpr std::string_view APP_SCHEME = "app";
inline constexpr std::string_view APP_ORIGIN = "app://localhost";
// The page's development server (a build with KOLMIR_SHELL_DEV_SERVER loads from it).
inline constexpr std::string_view DEV_SERVER_ORIGIN = "http://localhost:1420";

// Commands the page may call.
inline constexpr std::string_view CMD_ORCHESTRATOR_PID = "orchestrator_pid";
inline constexpr std::string_view CMD_OPEN_URL = "opener.open_url";
inline constexpr std::string_view CMD_REVEAL_ITEM = "opener.reveal_item_in_dir";
inline constexpr std::string_view CMD_APP_NAME = "app.name";
inline constexpr std::string_view CMD_APP_VERSION = "app.version";
inline constexpr std::string_view CMD_APP_IDENTIFIER = "app.identifier";
inline constexpr std::string_view CMD_SAVE_TEXT = "app.save_text";

struct AppDescription {
    AppIdentity identity;
    WindowSettings window;
    AssetTable assets;
    std::vector<IpcCapability> capabilities;
};

class DescriptionError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Builds the description around the embedded files. `dev_server` makes the window load the page
// from the development server instead. Throws DescriptionError when the embedded table cannot
// serve a page (no index.html, duplicate keys, records without bytes or type).
AppDescription build_description(std::span<const EmbeddedFile> files, bool dev_server);

}  // namespace kolmir::shell
