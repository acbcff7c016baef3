// The application on GTK 3: GtkApplication with the window `main`, the menu bar, and the run
// events (ready, exit requested, exit), including SIGTERM/SIGINT/SIGHUP as exit requests.
// Everything here runs on the main thread.

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string>

#include "log.h"
#include "platform/gtk/menu.h"
#include "platform/gtk/web_view.h"
#include "platform/platform.h"

namespace kolmir::shell::platform {
namespace {

// Runs a run-event handler; an exception must not unwind through the toolkit's C frames.
void deliver(const std::function<void()>& handler, const char* what) {
    if (!handler) {
        return;
    }
    try {
        handler();
    } catch (const std::exception& e) {
        log_line(std::string(what) + " failed: " + e.what());
    } catch (...) {
        log_line(std::string(what) + " failed");
    }
}

class GtkShellApplication final : public Application {
  public:
    GtkShellApplication(const AppDescription& description, const IpcRouter& router,
                        const ApplicationOptions& options)
        : description_(description),
          web_(description, router, options.automation, [this] { request_exit(); }) {
        app_ =
            gtk_application_new(description.identity.identifier.c_str(), G_APPLICATION_NON_UNIQUE);
        quit_ = [this] { request_exit(); };
        g_signal_connect(app_, "startup", G_CALLBACK(&GtkShellApplication::on_startup), this);
        g_signal_connect(app_, "activate", G_CALLBACK(&GtkShellApplication::on_activate), this);
        g_signal_connect(app_, "shutdown", G_CALLBACK(&GtkShellApplication::on_shutdown), this);
    }

    ~GtkShellApplication() override {
        for (guint id : signal_sources_) {
            g_source_remove(id);
        }
        if (window_ != nullptr) {
            g_object_remove_weak_pointer(G_OBJECT(window_), reinterpret_cast<gpointer*>(&window_));
            gtk_widget_destroy(window_);
        }
        g_object_unref(app_);
    }

    int run(const RunEvents& events) override {
        events_ = &events;
        for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
            signal_sources_.push_back(
                g_unix_signal_add(sig, &GtkShellApplication::on_signal, this));
        }
        const int status = g_application_run(G_APPLICATION(app_), 0, nullptr);
        events_ = nullptr;
        return status;
    }

  private:
    static void on_startup(GApplication*, gpointer self) {
        auto* s = static_cast<GtkShellApplication*>(self);
        gtk::install_app_actions(s->app_, s->description_.identity, &s->quit_);
        GMenuModel* model = gtk::create_menu_model(s->description_.identity);
        gtk_application_set_menubar(s->app_, model);
        g_object_unref(model);
    }

    // Ready: create the window (its page starts loading at once), then run the setup step.
    static void on_activate(GApplication*, gpointer self) {
        auto* s = static_cast<GtkShellApplication*>(self);
        if (s->window_ != nullptr) {
            gtk_window_present(GTK_WINDOW(s->window_));
            return;
        }
        s->create_window();
        deliver(s->events_->on_ready, "setup step");
    }

    static void on_shutdown(GApplication*, gpointer self) {
        auto* s = static_cast<GtkShellApplication*>(self);
        deliver(s->events_->on_exit, "exit handler");
    }

    static gboolean on_signal(gpointer self) {
        static_cast<GtkShellApplication*>(self)->request_exit();
        return G_SOURCE_CONTINUE;
    }

    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self) {
        static_cast<GtkShellApplication*>(self)->request_exit();
        return FALSE;  // let the window close
    }

    void create_window() {
        const WindowSettings& settings = description_.window;
        window_ = gtk_application_window_new(app_);
        g_object_add_weak_pointer(G_OBJECT(window_), reinterpret_cast<gpointer*>(&window_));
        GtkWindow* window = GTK_WINDOW(window_);
        gtk_window_set_title(window, settings.title.c_str());
        gtk_window_set_resizable(window, TRUE);
        // The window shows its own menu bar (so its height is known below) unless the desktop
        // shows application menus itself.
        gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(window_), FALSE);

        GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        gtk_container_add(GTK_CONTAINER(window_), box);
        GtkWidget* menubar = nullptr;
        if (!desktop_shows_menubar()) {
            menubar = gtk_menu_bar_new_from_model(gtk_application_get_menubar(app_));
            gtk_box_pack_start(GTK_BOX(box), menubar, FALSE, FALSE, 0);
        }
        WebKitWebView* view = web_.create_view();
        const GdkRGBA background{settings.background.r / 255.0, settings.background.g / 255.0,
                                 settings.background.b / 255.0, 1.0};
        webkit_web_view_set_background_color(view, &background);
        gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(view), TRUE, TRUE, 0);
        gtk::install_window_actions(GTK_APPLICATION_WINDOW(window_), view);
        g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkShellApplication::on_delete),
                         this);

        // The sizes are the page's; the menu bar comes on top of them.
        int menubar_height = 0;
        if (menubar != nullptr) {
            int minimum = 0;
            gtk_widget_show(menubar);
            gtk_widget_get_preferred_height(menubar, &minimum, &menubar_height);
        }
        gtk_window_set_default_size(window, settings.width, settings.height + menubar_height);
        GdkGeometry hints{};
        hints.min_width = settings.min_width;
        hints.min_height = settings.min_height + menubar_height;
        gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);

        set_icon_from_brand_mark(window);
        webkit_web_view_load_uri(view, settings.url.c_str());
        gtk_widget_show_all(window_);
        gtk_window_present(window);
    }

    // The window's icon is the page's own brand mark, when the page has one and SVG can be read.
    void set_icon_from_brand_mark(GtkWindow* window) const {
        const EmbeddedFile* mark = description_.assets.find(BRAND_MARK_KEY);
        if (mark == nullptr) {
            return;
        }
        std::string svg;
        try {
            svg = decompress(*mark);
        } catch (const std::exception&) {
            return;
        }
        GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("svg", nullptr);
        if (loader == nullptr) {
            return;
        }
        gdk_pixbuf_loader_set_size(loader, 128, 128);
        const bool read =
            gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(svg.data()), svg.size(),
                                    nullptr) != FALSE;
        if (gdk_pixbuf_loader_close(loader, nullptr) != FALSE && read) {
            if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader)) {
                gtk_window_set_icon(window, icon);
            }
        }
        g_object_unref(loader);
    }

    static bool desktop_shows_menubar() {
        gboolean shell_shows = FALSE;
        g_object_get(gtk_settings_get_default(), "gtk-shell-shows-menubar", &shell_shows, nullptr);
        return shell_shows != FALSE;
    }

    // Exit requested (Quit, window closed, signal): the exit sequence runs once, then the loop
    // ends and the exit event follows.
    void request_exit() {
        if (exit_requested_) {
            return;
        }
        exit_requested_ = true;
        if (window_ != nullptr) {
            // Gone from the screen at once, even while the orchestrator is given time to stop.
            gtk_widget_hide(window_);
            gdk_display_flush(gdk_display_get_default());
        }
        if (events_ != nullptr) {
            deliver(events_->on_exit_requested, "exit sequence");
        }
        g_application_quit(G_APPLICATION(app_));
    }

    const AppDescription& description_;
    gtk::WebViewHost web_;
    GtkApplication* app_ = nullptr;      // owned
    GtkWidget* window_ = nullptr;        // owned by GTK's toplevel list; weak, nulled on destroy
    const RunEvents* events_ = nullptr;  // valid during run()
    std::function<void()> quit_;
    bool exit_requested_ = false;
    std::vector<guint> signal_sources_;
};

}  // namespace

std::unique_ptr<Application> create_application(const AppDescription& description,
                                                const IpcRouter& router,
                                                const ApplicationOptions& options) {
    g_set_prgname("kolmir-desktop");
    g_set_application_name(description.identity.name.c_str());
    if (!gtk_init_check(nullptr, nullptr)) {
        const char* display = std::getenv("DISPLAY");
        throw std::runtime_error(
            std::string("cannot open display ") +
            (display != nullptr && *display != '\0' ? display : "(DISPLAY unset)"));
    }
    // Before any widget exists: the toolkit draws the native parts of the window (and the web
    // view its form controls' popups) in its dark variant, like the page around them.
    if (description.window.dark) {
        g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE,
                     nullptr);
    }
    return std::make_unique<GtkShellApplication>(description, router, options);
}

}  // namespace kolmir::shell::platform
