#pragma once
// What the window module hands the program: the desktop services and the app window behind
// plain function pointers, so that GTK and WebKit are loaded only once one of them is needed
// ("--server" never loads them).

#include "launcher/app_window.hpp"

#include <functional>
#include <memory>
#include <string>

namespace corvane::launcher {

// Raised whenever the table below changes shape: a module of another build is refused.
inline constexpr int WINDOW_ENTRY_VERSION = 2;

struct WindowEntry {
    int version;
    void (*message)(const std::string& text);
    bool (*ask_yes_no)(const std::string& text);
    void (*set_app_id)();
    bool (*focus_existing)(const std::string& title);
    // Makes the app window and runs it until it is closed, handing its dialogs to `ready`
    // before its loop starts; throws AppWindowError when the window cannot be made.
    void (*run_app_window)(const WindowLook& look,
                           const std::function<void(std::shared_ptr<WindowDialogs>)>& ready);
};

}  // namespace corvane::launcher

// The module's one exported name: its WindowEntry.
extern "C" const void* corvane_window_entry();
