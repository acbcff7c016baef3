#pragma once
// The application menu in the form a Linux desktop expects: a menu bar with File, Edit, View,
// Window and Help, standard accelerators, About under Help. (Services, Hide and Hide Others are
// macOS-only and have no counterpart here.) Main thread only.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>

#include "app_description.h"

namespace kolmir::shell::platform::gtk {

// Application-level actions (app.quit, app.about) and their accelerators. `on_quit` runs the
// exit request.
void install_app_actions(GtkApplication* app, const AppIdentity& identity,
                         std::function<void()>* on_quit);

// Window-level actions (win.close, editing commands, full screen, minimize, maximize) acting on
// `window` and `view`.
void install_window_actions(GtkApplicationWindow* window, WebKitWebView* view);

// The menu bar's model.
GMenuModel* create_menu_model(const AppIdentity& identity);

}  // namespace kolmir::shell::platform::gtk
