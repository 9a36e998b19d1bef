#include "launcher/window_services.hpp"

#include "paths.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gtk/gtk.h>

#include <iostream>
#include <optional>

namespace corvane::launcher {
namespace {

// A modal box titled with the program's name; its response, none without a display.
std::optional<int> show_box(GtkMessageType type, GtkButtonsType buttons, const std::string& text) {
    if (!gtk_init_check(nullptr, nullptr)) return std::nullopt;
    GtkWidget* box =
        gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, buttons, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(box), std::string(paths::APP_NAME).c_str());
    const int response = gtk_dialog_run(GTK_DIALOG(box));
    gtk_widget_destroy(box);
    while (gtk_events_pending())
        gtk_main_iteration();
    return response;
}

// X errors (a window gone meanwhile, one not viewable yet) are answers here, not faults that
// end the program as Xlib's own handler would.
int ignore_x_error(Display*, XErrorEvent*) {
    return 0;
}

std::optional<std::string> window_name(Display* display, Window window) {
    const Atom name = XInternAtom(display, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long left = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, name, 0, 1024, False, utf8, &type, &format, &count,
                           &left, &data) != Success ||
        data == nullptr) {
        return std::nullopt;
    }
    std::string text(reinterpret_cast<char*>(data), count);
    XFree(data);
    return text;
}

// The first window below `parent` (depth first, a few levels: window managers wrap clients in
// frames) with the name `title`.
Window find_titled(Display* display, Window parent, const std::string& title, int depth) {
    Window root = 0;
    Window up = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, parent, &root, &up, &children, &count)) return 0;
    Window found = 0;
    for (unsigned int i = 0; i < count && found == 0; ++i) {
        if (window_name(display, children[i]) == title) {
            found = children[i];
        } else if (depth > 0) {
            found = find_titled(display, children[i], title, depth - 1);
        }
    }
    if (children != nullptr) XFree(children);
    return found;
}

// Asks the window manager to activate `window` (which also restores a minimized one), and
// raises and focuses it directly for a display without one.
void activate(Display* display, Window window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = 2;  // asked for by the user, through another program
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, DefaultRootWindow(display), False,
               SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XMapRaised(display, window);
    XSetInputFocus(display, window, RevertToParent, CurrentTime);
    XSync(display, False);
}

}  // namespace

void message(const std::string& text) {
    if (!show_box(GTK_MESSAGE_INFO, GTK_BUTTONS_OK, text)) std::cout << text << std::endl;
}

bool ask_yes_no(const std::string& text) {
    return show_box(GTK_MESSAGE_QUESTION, GTK_BUTTONS_YES_NO, text) == GTK_RESPONSE_YES;
}

void set_app_id() {
    g_set_prgname(APP_ID);
    gdk_set_program_class(APP_ID);
}

bool focus_existing(const std::string& title) {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return false;
    const auto previous = XSetErrorHandler(ignore_x_error);
    const Window window = find_titled(display, DefaultRootWindow(display), title, 2);
    if (window != 0) activate(display, window);
    XSetErrorHandler(previous);
    XCloseDisplay(display);
    return window != 0;
}

}  // namespace corvane::launcher
