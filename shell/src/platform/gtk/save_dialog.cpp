// The save dialog on GTK 3: GtkFileChooserNative (the desktop's portal where there is one, else
// GTK's own dialog), modal over the application's window. Everything here runs on the main
// thread; a dialog stays alive, referenced by its PendingSave, until it answered. (Its names are
// unlike link_opener.cpp's: a unity build compiles both in one file.)

#include <gtk/gtk.h>

#include <memory>

#include "platform/platform.h"

namespace kolmir::shell::platform {
namespace {

struct PendingSave {
    GtkFileChooserNative* dialog = nullptr;  // owned
    SaveChosen chosen;
};

void on_save_response(GtkNativeDialog*, gint response, gpointer data) {
    std::unique_ptr<PendingSave> pending(static_cast<PendingSave*>(data));
    std::optional<std::filesystem::path> path;
    if (response == GTK_RESPONSE_ACCEPT) {
        if (gchar* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(pending->dialog))) {
            path = std::filesystem::path(file);
            g_free(file);
        }
    }
    g_object_unref(pending->dialog);
    pending->dialog = nullptr;
    pending->chosen(std::move(path));
}

class GtkSaveDialog final : public SaveDialog {
  public:
    void choose(const std::string& file_name, SaveChosen chosen) override {
        GtkWindow* parent = nullptr;
        if (GApplication* app = g_application_get_default();
            app != nullptr && GTK_IS_APPLICATION(app)) {
            parent = gtk_application_get_active_window(GTK_APPLICATION(app));
        }
        GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
            "Save As", parent, GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        gtk_file_chooser_set_local_only(chooser, TRUE);
        gtk_file_chooser_set_current_name(chooser, file_name.c_str());
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
        auto* pending = new PendingSave{dialog, std::move(chosen)};
        g_signal_connect(dialog, "response", G_CALLBACK(&on_save_response), pending);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    }
};

}  // namespace

std::unique_ptr<SaveDialog> create_save_dialog() {
    return std::make_unique<GtkSaveDialog>();
}

}  // namespace kolmir::shell::platform
