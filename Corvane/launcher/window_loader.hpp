#pragma once
// The app window and the desktop services, from the window module beside the program, loaded
// on first use. Without a usable module the services answer as they do without a display
// (the message goes to standard output, questions are answered no, no window is found) and
// the app window cannot be made.

#include "launcher/app_window.hpp"

#include <functional>
#include <memory>
#include <string>

namespace corvane::launcher::window {

inline constexpr const char* MODULE_FILE = "libcorvane-window.so";

void message(const std::string& text);
bool ask_yes_no(const std::string& text);
void set_app_id();
bool focus_existing(const std::string& title);
// Runs the app window until it is closed, handing its dialogs to `ready` first; throws
// AppWindowError when it cannot be made, the module missing included.
void run_app_window(const WindowLook& look,
                    const std::function<void(std::shared_ptr<WindowDialogs>)>& ready);

}  // namespace corvane::launcher::window
