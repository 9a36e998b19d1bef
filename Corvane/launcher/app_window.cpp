#include "launcher/app_window.hpp"

#include "launcher/file_dialogs.hpp"
#include "launcher/gui_calls.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>

namespace corvane::launcher {

struct WindowState final : WindowDialogs, std::enable_shared_from_this<WindowState> {
    GuiCalls calls;
    GtkWindow* window = nullptr;  // GUI thread only; null once destroyed
    std::filesystem::path icon;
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
                auto& state = **static_cast<std::shared_ptr<WindowState>*>(data);
                if (state.window != nullptr) gtk_window_close(state.window);
                return G_SOURCE_REMOVE;
            },
            self, [](gpointer data) { delete static_cast<std::shared_ptr<WindowState>*>(data); });
    }
};

namespace {

// The window's first showing: the program's icon, then maximized.
void on_shown(GtkWidget* widget, gpointer data) {
    auto& state = *static_cast<WindowState*>(data);
    g_signal_handler_disconnect(widget, state.shown_handler);
    std::error_code missing;
    if (std::filesystem::is_regular_file(state.icon, missing)) {
        gtk_window_set_icon_from_file(GTK_WINDOW(widget), state.icon.c_str(), nullptr);
    }
    gtk_window_maximize(GTK_WINDOW(widget));
}

void on_destroyed(GtkWidget*, gpointer data) {
    auto& state = *static_cast<WindowState*>(data);
    state.window = nullptr;
    state.calls.end();
    if (gtk_main_level() > 0) gtk_main_quit();
}

}  // namespace

AppWindow::AppWindow(const WindowLook& look) : state_(std::make_shared<WindowState>()) {
    if (!gtk_init_check(nullptr, nullptr)) throw AppWindowError("không mở được màn hình");
    state_->icon = look.icon;

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    state_->window = GTK_WINDOW(window);
    gtk_window_set_title(state_->window, look.title.c_str());
    gtk_window_set_default_size(state_->window, look.width, look.height);
    gtk_widget_set_size_request(window, look.min_width, look.min_height);
    gtk_window_maximize(state_->window);

    GtkWidget* view = webkit_web_view_new();
    GdkRGBA background;
    if (gdk_rgba_parse(&background, look.background.c_str())) {
        webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &background);
    }
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), look.address.c_str());

    state_->shown_handler = g_signal_connect(window, "map", G_CALLBACK(on_shown), state_.get());
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroyed), state_.get());
}

AppWindow::~AppWindow() {
    state_->calls.end();
    if (state_->window != nullptr) gtk_widget_destroy(GTK_WIDGET(state_->window));
}

void AppWindow::run() {
    gtk_widget_show_all(GTK_WIDGET(state_->window));
    gtk_main();
}

std::shared_ptr<WindowDialogs> AppWindow::dialogs() const {
    return state_;
}

}  // namespace corvane::launcher
