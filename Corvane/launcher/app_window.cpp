/*
 * Shows a web page in a GTK window and lets other threads open its file dialogs or close it.
 * AppWindow builds the window and its WebKit view; run shows it and stays in the GTK loop until
 * the destroy handler ends that loop. AppWindow and the users of dialogs share one WindowState,
 * which can outlive the window: dialog requests go through its GuiCalls, a close through an idle
 * source. When the window is destroyed, the state's pointer becomes null and the calls are ended.
 */
#include "launcher/app_window.hpp"

#include "launcher/file_dialogs.hpp"
#include "launcher/gui_calls.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

extern "C" {
#include "window_icons.h"
}

#include <atomic>
#include <string>

namespace corvane::launcher {

// Has to be owned by a shared_ptr, as close calls shared_from_this. The signal handlers get it as
// a raw pointer, which holds because AppWindow destroys the window before it lets go of the state.
struct WindowState final : WindowDialogs, std::enable_shared_from_this<WindowState> {
    GuiCalls calls;
    GtkWindow* window = nullptr;  // GUI thread only; null once destroyed
    gulong shown_handler = 0;

    std::optional<std::string> pick_folder() override {
        return calls.ask<std::optional<std::string>>(
            [this](GuiCalls::Reply<std::optional<std::string>> reply) {
                choose_folder(window, std::move(reply));
            },
            std::nullopt);
    }
    std::vector<std::string> pick_files(bool video) override {
        return calls.ask<std::vector<std::string>>(
            [this, video](GuiCalls::Reply<std::vector<std::string>> reply) {
                choose_files(window, video, std::move(reply));
            },
            {});
    }
    std::optional<std::string> pick_save(const std::string& proposed) override {
        return calls.ask<std::optional<std::string>>(
            [this, proposed](GuiCalls::Reply<std::optional<std::string>> reply) {
                choose_save_path(window, proposed, std::move(reply));
            },
            std::nullopt);
    }
    void close() override {
        // The idle source holds the state, so it outlives a window closed meanwhile.
        auto* self = new std::shared_ptr<WindowState>(shared_from_this());
        g_idle_add_full(
            G_PRIORITY_DEFAULT_IDLE,
            [](gpointer data) -> gboolean {
                // Runs on the GUI thread, where window may be read. The destroy notify deletes the
                // heap-held pointer once the source is removed.
                auto& state = **static_cast<std::shared_ptr<WindowState>*>(data);
                if (state.window != nullptr) gtk_window_close(state.window);
                return G_SOURCE_REMOVE;
            },
            self, [](gpointer data) { delete static_cast<std::shared_ptr<WindowState>*>(data); });
    }
};

namespace {

// The program's icons, big then small, from those built into this module.
GList* program_icons() {
    GList* icons = nullptr;
    for (const char* name : {"/corvane/icons/icon_256.png", "/corvane/icons/icon_32.png"}) {
        GInputStream* stream = g_resource_open_stream(corvane_window_icons_get_resource(), name,
                                                      G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
        // An icon that is not found or does not decode is left out, so the list may be null. The
        // caller owns the list and its icons.
        if (stream == nullptr) continue;
        if (GdkPixbuf* icon = gdk_pixbuf_new_from_stream(stream, nullptr, nullptr)) {
            icons = g_list_append(icons, icon);
        }
        g_object_unref(stream);
    }
    return icons;
}

// The window's first showing: the program's icons, then maximized.
void on_shown(GtkWidget* widget, gpointer data) {
    auto& state = *static_cast<WindowState*>(data);
    // "map" comes again when the window is shown after being hidden; disconnecting keeps this to
    // the first time.
    g_signal_handler_disconnect(widget, state.shown_handler);
    GList* icons = program_icons();
    gtk_window_set_icon_list(GTK_WINDOW(widget), icons);
    g_list_free_full(icons, g_object_unref);
    gtk_window_maximize(GTK_WINDOW(widget));
}

// The web view paints nothing until the page's first frame, which takes seconds: the window
// under it shows the page's background meanwhile, not the theme's.
void paint_window_background(GtkWidget* window, const GdkRGBA& colour) {
    gchar* css_colour = gdk_rgba_to_string(&colour);
    // "#0a0a1c" becomes "window { background: rgb(10,10,28); }".
    const std::string css = std::string("window { background: ") + css_colour + "; }";
    g_free(css_colour);
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window),
                                   GTK_STYLE_PROVIDER(provider),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(provider);
}

void on_destroyed(GtkWidget*, gpointer data) {
    auto& state = *static_cast<WindowState*>(data);
    // Cleared before the calls end, so that nothing run from here on finds the dying window. The
    // loop is quit only if one runs, since ~AppWindow may destroy the window outside it.
    state.window = nullptr;
    state.calls.end();
    if (gtk_main_level() > 0) gtk_main_quit();
}

}  // namespace

AppWindow::AppWindow(const WindowLook& look) : state_(std::make_shared<WindowState>()) {
    // Fails without a display; thrown before a widget exists, so there is nothing to undo.
    if (!gtk_init_check(nullptr, nullptr)) throw AppWindowError("không mở được màn hình");

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    state_->window = GTK_WINDOW(window);
    gtk_window_set_title(state_->window, look.title.c_str());
    gtk_window_set_default_size(state_->window, look.width, look.height);
    gtk_widget_set_size_request(window, look.min_width, look.min_height);
    gtk_window_maximize(state_->window);

    GtkWidget* view = webkit_web_view_new();
    GdkRGBA background;
    if (gdk_rgba_parse(&background, look.background.c_str())) {
        paint_window_background(window, background);
        webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &background);
    }
    // The container takes over the view's floating reference, so the view goes with the window.
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), look.address.c_str());

    state_->shown_handler = g_signal_connect(window, "map", G_CALLBACK(on_shown), state_.get());
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroyed), state_.get());
}

AppWindow::~AppWindow() {
    // Destroying the window ends the calls a second time through on_destroyed, so GuiCalls::end
    // must bear repeated calls. After a user's close the pointer is null and only this call is
    // left.
    state_->calls.end();
    if (state_->window != nullptr) gtk_widget_destroy(GTK_WIDGET(state_->window));
}

void AppWindow::run() {
    // Showing maps the window and so triggers on_shown. This is for one use: window is null once
    // the user has closed it.
    gtk_widget_show_all(GTK_WIDGET(state_->window));
    gtk_main();
}

std::shared_ptr<WindowDialogs> AppWindow::dialogs() const {
    return state_;
}

}  // namespace corvane::launcher
