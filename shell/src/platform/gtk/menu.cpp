/*
 * Defines the menu bar's model and the actions behind its items. Items, accelerators and handlers
 * meet only through action names: "app." names are looked up on the application, "win." names on
 * the window, so a renamed action must change in the entries, in ACCELS and in the model alike.
 * Window handlers get the web view as their user data and find the window from it. Full screen is
 * the one action with state, which is kept in step from both sides: the action changes the window,
 * and window events correct the action.
 */
#include "platform/gtk/menu.h"

#include <array>
#include <string>

namespace kolmir::shell::platform::gtk {
namespace {

// One action and its shortcuts. The last slot has to stay null to end the list, so an action can
// have at most two keys, as win.redo does.
struct Accel {
    const char* action;
    std::array<const char*, 3> keys;  // null-terminated list
};

// Standard GNOME/KDE shortcuts.
constexpr std::array<Accel, 9> ACCELS{{
    {"app.quit", {"<Control>q", nullptr, nullptr}},
    {"win.close", {"<Control>w", nullptr, nullptr}},
    {"win.undo", {"<Control>z", nullptr, nullptr}},
    {"win.redo", {"<Control><Shift>z", "<Control>y", nullptr}},
    {"win.cut", {"<Control>x", nullptr, nullptr}},
    {"win.copy", {"<Control>c", nullptr, nullptr}},
    {"win.paste", {"<Control>v", nullptr, nullptr}},
    {"win.select-all", {"<Control>a", nullptr, nullptr}},
    {"win.fullscreen", {"F11", nullptr, nullptr}},
}};

// Handler data for the application actions. Both pointers are borrowed, so the identity and the
// quit function must outlive the application's actions.
struct AppActionData {
    const AppIdentity* identity;
    std::function<void()>* on_quit;
};

// Calls through the pointer at activation time, so the function stored there must not be empty by
// then: calling an empty std::function throws.
void on_quit(GSimpleAction*, GVariant*, gpointer data) {
    auto* d = static_cast<AppActionData*>(data);
    (*d->on_quit)();
}

// Looks up the active window on each activation. A null parent is accepted and gives a dialog that
// is not tied to a window. The property list passed to GTK has to end with nullptr.
void on_about(GSimpleAction*, GVariant*, gpointer data) {
    auto* d = static_cast<AppActionData*>(data);
    GtkApplication* app = GTK_APPLICATION(g_application_get_default());
    GtkWindow* parent = app != nullptr ? gtk_application_get_active_window(app) : nullptr;
    gtk_show_about_dialog(parent, "program-name", d->identity->name.c_str(), "version",
                          d->identity->version.c_str(), "comments",
                          d->identity->description.c_str(), nullptr);
}

WebKitWebView* view_of(gpointer data) {
    return WEBKIT_WEB_VIEW(data);
}
// Valid only while the view sits inside a window: for a widget without one,
// gtk_widget_get_toplevel returns the topmost widget, which is not a GtkWindow.
GtkWindow* window_of(WebKitWebView* view) {
    return GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(view)));
}

void editing(gpointer view, const char* command) {
    webkit_web_view_execute_editing_command(view_of(view), command);
}
void on_undo(GSimpleAction*, GVariant*, gpointer v) {
    editing(v, WEBKIT_EDITING_COMMAND_UNDO);
}
void on_redo(GSimpleAction*, GVariant*, gpointer v) {
    editing(v, WEBKIT_EDITING_COMMAND_REDO);
}
void on_cut(GSimpleAction*, GVariant*, gpointer v) {
    editing(v, WEBKIT_EDITING_COMMAND_CUT);
}
void on_copy(GSimpleAction*, GVariant*, gpointer v) {
    editing(v, WEBKIT_EDITING_COMMAND_COPY);
}
void on_paste(GSimpleAction*, GVariant*, gpointer v) {
    editing(v, WEBKIT_EDITING_COMMAND_PASTE);
}
void on_select_all(GSimpleAction*, GVariant*, gpointer v) {
    editing(v, WEBKIT_EDITING_COMMAND_SELECT_ALL);
}

// Takes the same route as the window's close button, so delete-event handlers run and can still
// keep the window open.
void on_close(GSimpleAction*, GVariant*, gpointer v) {
    gtk_window_close(window_of(view_of(v)));
}
void on_minimize(GSimpleAction*, GVariant*, gpointer v) {
    gtk_window_iconify(window_of(view_of(v)));
}
// Works as a toggle on the window's present state, so activating it on a maximized window restores
// the earlier size.
void on_maximize(GSimpleAction*, GVariant*, gpointer v) {
    GtkWindow* window = window_of(view_of(v));
    if (gtk_window_is_maximized(window)) {
        gtk_window_unmaximize(window);
    } else {
        gtk_window_maximize(window);
    }
}

// Handles a requested state, not an activation. With the state at false, F11 makes GSimpleAction
// request true, which arrives here and puts the window in full screen; the next F11 requests
// false.
void on_fullscreen_changed(GSimpleAction* action, GVariant* state, gpointer v) {
    GtkWindow* window = window_of(view_of(v));
    if (g_variant_get_boolean(state)) {
        gtk_window_fullscreen(window);
    } else {
        gtk_window_unfullscreen(window);
    }
    // GSimpleAction leaves the state alone once a change-state handler is connected. Without this
    // line the state would stay false and each F11 would request true again.
    g_simple_action_set_state(action, state);
}

// Keeps the toggle's check mark true to the window when full screen is left another way (Esc in
// a video, the window manager).
gboolean on_window_state(GtkWidget* window, GdkEventWindowState* event, gpointer) {
    // The event also reports focus, maximize and other changes; the mask limits the update to
    // changes of full screen.
    if ((event->changed_mask & GDK_WINDOW_STATE_FULLSCREEN) != 0) {
        GAction* action = g_action_map_lookup_action(G_ACTION_MAP(window), "fullscreen");
        const bool full = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
        // Setting the state directly does not emit change-state, so on_fullscreen_changed is not
        // called back and no loop arises. The action takes over the floating variant.
        g_simple_action_set_state(G_SIMPLE_ACTION(action), g_variant_new_boolean(full));
    }
    // FALSE lets the event reach further handlers.
    return FALSE;
}

void append(GMenu* menu, const char* label, const char* action) {
    g_menu_append(menu, label, action);
}

// Returns a new reference, which add_submenu consumes. GMenu copies the label and action strings,
// so they need to live only for the call.
GMenu* section(std::initializer_list<std::pair<const char*, const char*>> items) {
    GMenu* s = g_menu_new();
    for (const auto& [label, action] : items) {
        append(s, label, action);
    }
    return s;
}

// Takes over the caller's reference to each section: the menu holds its own, so a section must not
// be used after this call. The null label gives a section without a heading, set apart by a
// separator.
void add_submenu(GMenu* bar, const char* label, std::initializer_list<GMenu*> sections) {
    GMenu* menu = g_menu_new();
    for (GMenu* s : sections) {
        g_menu_append_section(menu, nullptr, G_MENU_MODEL(s));
        g_object_unref(s);
    }
    g_menu_append_submenu(bar, label, G_MENU_MODEL(menu));
    g_object_unref(menu);
}

}  // namespace

void install_app_actions(GtkApplication* app, const AppIdentity& identity,
                         std::function<void()>* quit) {
    // Lives as long as the application object.
    auto* data = new AppActionData{&identity, quit};
    // The handlers hold `data` as a raw pointer; attaching it to the application frees it together
    // with that object.
    g_object_set_data_full(G_OBJECT(app), "kolmir-app-actions", data,
                           [](gpointer p) { delete static_cast<AppActionData*>(p); });
    const GActionEntry entries[] = {
        {"quit", on_quit, nullptr, nullptr, nullptr, {}},
        {"about", on_about, nullptr, nullptr, nullptr, {}},
    };
    g_action_map_add_action_entries(G_ACTION_MAP(app), entries, G_N_ELEMENTS(entries), data);
    // Accelerators belong to the application even for "win." actions, which is why
    // install_window_actions sets none.
    for (const Accel& a : ACCELS) {
        gtk_application_set_accels_for_action(app, a.action, a.keys.data());
    }
}

void install_window_actions(GtkApplicationWindow* window, WebKitWebView* view) {
    // "fullscreen" has no activate handler and an initial state of false, written as GVariant
    // text. For a boolean state like this, activation asks for the opposite value through
    // on_fullscreen_changed.
    const GActionEntry entries[] = {
        {"close", on_close, nullptr, nullptr, nullptr, {}},
        {"undo", on_undo, nullptr, nullptr, nullptr, {}},
        {"redo", on_redo, nullptr, nullptr, nullptr, {}},
        {"cut", on_cut, nullptr, nullptr, nullptr, {}},
        {"copy", on_copy, nullptr, nullptr, nullptr, {}},
        {"paste", on_paste, nullptr, nullptr, nullptr, {}},
        {"select-all", on_select_all, nullptr, nullptr, nullptr, {}},
        {"fullscreen", nullptr, nullptr, "false", on_fullscreen_changed, {}},
        {"minimize", on_minimize, nullptr, nullptr, nullptr, {}},
        {"maximize", on_maximize, nullptr, nullptr, nullptr, {}},
    };
    // The view is passed as user data without a reference, so it must live as long as these
    // actions can be activated.
    g_action_map_add_action_entries(G_ACTION_MAP(window), entries, G_N_ELEMENTS(entries), view);
    // on_window_state looks up "fullscreen" on this window, so the entries above have to be added
    // first.
    g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state), nullptr);
}

// The caller owns the returned reference.
GMenuModel* create_menu_model(const AppIdentity& identity) {
    GMenu* bar = g_menu_new();
    add_submenu(bar, "_File",
                {section({{"_Close Window", "win.close"}}), section({{"_Quit", "app.quit"}})});
    add_submenu(bar, "_Edit",
                {section({{"_Undo", "win.undo"}, {"_Redo", "win.redo"}}),
                 section({{"Cu_t", "win.cut"}, {"_Copy", "win.copy"}, {"_Paste", "win.paste"}}),
                 section({{"Select _All", "win.select-all"}})});
    add_submenu(bar, "_View", {section({{"_Full Screen", "win.fullscreen"}})});
    add_submenu(bar, "_Window",
                {section({{"Mi_nimize", "win.minimize"}, {"_Maximize", "win.maximize"}}),
                 section({{"_Close Window", "win.close"}})});
    // A named string keeps about.c_str() valid until add_submenu returns. The name "Demo" gives
    // "_About Demo", with A as the mnemonic.
    const std::string about = "_About " + identity.name;
    add_submenu(bar, "_Help", {section({{about.c_str(), "app.about"}})});
    return G_MENU_MODEL(bar);
}

}  // namespace kolmir::shell::platform::gtk
