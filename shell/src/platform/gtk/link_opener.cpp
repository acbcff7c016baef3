// The link opener on a freedesktop desktop: URLs go to the default handler through GIO; files
// are shown by the file manager's org.freedesktop.FileManager1 D-Bus service, or, without one,
// by opening their folder with the default handler. All callbacks run on the main thread.

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <memory>
#include <string>

#include "platform/platform.h"

namespace kolmir::shell::platform {
namespace {

// Returns null without a default display. Otherwise the caller gets a new reference and must unref
// it, as launch_default does.
GAppLaunchContext* launch_context() {
    GdkDisplay* display = gdk_display_get_default();
    return display != nullptr ? G_APP_LAUNCH_CONTEXT(gdk_display_get_app_launch_context(display))
                              : nullptr;
}

// State of one request while it crosses the C callbacks. Each async call receives it through
// release(), and its callback puts the raw pointer back into a unique_ptr first, so there is one
// owner at a time and `done` runs once. open_url leaves both URIs empty because on_launched reads
// only `done`.
struct Pending {
    OpenerDone done;
    std::string uri;         // for reveal: the file's URI
    std::string folder_uri;  // for reveal: its folder, the fallback
};

void on_launched(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri_finish(result, &error)) {
        pending->done(std::nullopt);
    } else {
        pending->done(std::string(error->message));
        g_error_free(error);
    }
}

void launch_default(const std::string& uri, std::unique_ptr<Pending> pending) {
    GAppLaunchContext* context = launch_context();
    g_app_info_launch_default_for_uri_async(uri.c_str(), context, nullptr, &on_launched,
                                            pending.release());
    // g_object_unref does not accept null, which is what launch_context returns without a display.
    if (context != nullptr) {
        g_object_unref(context);
    }
}

void on_items_shown(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply != nullptr) {
        g_variant_unref(reply);
        pending->done(std::nullopt);
        return;
    }
    // A null reply means the error is set, for instance when no such service exists or the call
    // timed out. The error is dropped, since the caller is told only how the fallback ended.
    g_error_free(error);
    // Copied before the call: argument evaluation order is not fixed, so reading
    // pending->folder_uri beside std::move(pending) could go through an emptied pointer.
    const std::string folder = pending->folder_uri;
    launch_default(folder, std::move(pending));
}

void on_bus(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_finish(result, &error);
    if (bus == nullptr) {
        g_error_free(error);
        const std::string folder = pending->folder_uri;
        launch_default(folder, std::move(pending));
        return;
    }
    // The pointers are taken before pending.release() below. Releasing does not free the strings,
    // and g_variant_new copies them into the message.
    const char* uris[] = {pending->uri.c_str(), nullptr};
    g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                           "org.freedesktop.FileManager1", "ShowItems",
                           g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
                           nullptr, &on_items_shown, pending.release());
    g_object_unref(bus);
}

std::string file_uri(const std::filesystem::path& path) {
    GFile* file = g_file_new_for_path(path.c_str());
    char* uri = g_file_get_uri(file);
    std::string out = uri;
    g_free(uri);
    g_object_unref(file);
    return out;
}

class GioLinkOpener final : public LinkOpener {
  public:
    void open_url(const std::string& url, OpenerDone done) override {
        launch_default(url, std::make_unique<Pending>(Pending{std::move(done), {}, {}}));
    }

    void reveal_item_in_dir(const std::filesystem::path& path, OpenerDone done) override {
        auto pending = std::make_unique<Pending>(
            Pending{std::move(done), file_uri(path),
                    file_uri(path.parent_path().empty() ? path : path.parent_path())});
        g_bus_get(G_BUS_TYPE_SESSION, nullptr, &on_bus, pending.release());
    }
};

}  // namespace

std::unique_ptr<LinkOpener> create_link_opener() {
    return std::make_unique<GioLinkOpener>();
}

}  // namespace kolmir::shell::platform
