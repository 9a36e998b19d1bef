#pragma once

// The app window: the interface in a GTK window with a WebKit view, its native file dialogs
// for the local API's hooks, and a close that any thread may ask for.

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace corvane::launcher {

struct WindowLook {
    std::string title;
    std::string address;
    int width = 1600;
    int height = 940;
    int min_width = 1100;
    int min_height = 700;
    std::string background = "#0a0a1c";  // shown until the page paints
};

// The window cannot be made (no display, for one).
class AppWindowError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The dialogs of one window, for the hooks: callable from any thread but the GUI thread, each
// waits for the user. Once the window is gone they answer "cancelled" at once.
class WindowDialogs {
public:
    virtual ~WindowDialogs() = default;
    virtual std::optional<std::string> pick_folder() = 0;
    virtual std::vector<std::string> pick_files(bool video) = 0;
    // `proposed`: as choose_save_path takes it.
    virtual std::optional<std::string> pick_save(const std::string& proposed) = 0;
    // Closes the window; safe from any thread, nothing once it is gone.
    virtual void close() = 0;
};

struct WindowState;

class AppWindow {
public:
    // Makes the window, maximized, loading `look.address`; throws AppWindowError when it
    // cannot. On the thread that will run it.
    explicit AppWindow(const WindowLook& look);
    AppWindow(const AppWindow&) = delete;
    AppWindow& operator=(const AppWindow&) = delete;
    ~AppWindow();

    // Shows the window and runs the GUI loop until the window is closed.
    void run();

    // Outlive the window: the hooks keep them.
    std::shared_ptr<WindowDialogs> dialogs() const;

private:
    std::shared_ptr<WindowState> state_;
};

}  // namespace corvane::launcher
