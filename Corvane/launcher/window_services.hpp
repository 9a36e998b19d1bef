#pragma once

// The launcher's small desktop services: information and yes/no boxes, the program's id for
// the desktop, and bringing a running instance's window to the front. None of them ever
// stops the start-up: each has a fixed answer for when it cannot do its work.

#include <string>

namespace corvane::launcher {

// The program's id on the desktop (its program name and window class).
inline constexpr const char* APP_ID = "Zelbar.PivraVideo";

// An information box titled with the program's name; the text goes to standard output (the
// log file in the packaged program) when there is no display to show it on.
void message(const std::string& text);

// A yes/no question titled with the program's name: true only for yes. No display: false.
bool ask_yes_no(const std::string& text);

// Names the program for the desktop, so its window groups under its own icon. Before the
// first window is made.
void set_app_id();

// On X11, asks for the window titled `title` (its _NET_WM_NAME) to be restored and made the
// active one: true when such a window was found. False without an X display or such a window.
bool focus_existing(const std::string& title);

}  // namespace corvane::launcher
