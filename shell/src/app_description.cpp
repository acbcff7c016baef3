/*
 * Turns the embedded files into the shell's description, after refusing a table that could not
 * serve the page. One origin string, the app's own or the development server's, goes into both the
 * window's URL and the single capability, so the page that is loaded and the origin named beside
 * its commands cannot drift apart.
 */
#include "app_description.h"

#include <set>

namespace kolmir::shell {

AppDescription build_description(std::span<const EmbeddedFile> files, bool dev_server) {
    std::set<std::string_view> keys;
    for (const EmbeddedFile& f : files) {
        // A second record with the same key would make the lookup's choice between the two
        // arbitrary.
        if (!keys.insert(f.key).second) {
            throw DescriptionError("embedded file " + std::string(f.key) + " appears twice");
        }
        if (f.compressed.empty() || f.content_type.empty()) {
            throw DescriptionError("embedded file " + std::string(f.key) +
                                   " has no bytes or no content type");
        }
    }
    if (!keys.contains(INDEX_KEY)) {
        throw DescriptionError("the embedded page has no " + std::string(INDEX_KEY));
    }

    AppDescription d{AppIdentity{}, WindowSettings{}, AssetTable(files), {}};
    const std::string origin(dev_server ? DEV_SERVER_ORIGIN : APP_ORIGIN);
    d.window.url = origin + "/" + std::string(INDEX_KEY);
    d.capabilities.push_back(IpcCapability{
        d.window.label,
        {origin},
        {std::string(CMD_ORCHESTRATOR_PID), std::string(CMD_OPEN_URL), std::string(CMD_REVEAL_ITEM),
         std::string(CMD_APP_NAME), std::string(CMD_APP_VERSION), std::string(CMD_APP_IDENTIFIER),
         std::string(CMD_SAVE_TEXT)},
    });
    return d;
}

}  // namespace kolmir::shell
