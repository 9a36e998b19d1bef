#pragma once

// The local API's four hook slots: the window's three dialogs and closing the program. The
// launcher fills them; worker threads and the loop read them. An empty slot means the run
// has no such thing (no app window), and the routes that need it refuse.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace corvane::api {

class Hooks {
public:
    // The chosen folder; nullopt when the user cancels.
    using PickFolder = std::function<std::optional<std::string>()>;
    // The chosen files in the dialog's order (videos when `video`, else images); empty when
    // the user cancels.
    using PickFiles = std::function<std::vector<std::string>(bool video)>;
    // The chosen path for a file proposed as `name`, a file name or, when a name is asked for
    // again, a whole path (the dialog opens in its folder); nullopt when the user cancels.
    using PickSave = std::function<std::optional<std::string>(const std::string& name)>;
    // Ends the running program; called from the event loop.
    using QuitApp = std::function<void()>;

    // Each getter gives a copy taken under the lock, so a call runs without holding it and
    // a slot emptied meanwhile does not pull the function from under its caller.
    PickFolder pick_folder() const;
    PickFiles pick_files() const;
    PickSave pick_save() const;
    QuitApp quit_app() const;

    // An empty function empties the slot.
    void set_pick_folder(PickFolder hook);
    void set_pick_files(PickFiles hook);
    void set_pick_save(PickSave hook);
    void set_quit_app(QuitApp hook);

private:
    mutable std::mutex mutex_;
    PickFolder pick_folder_;
    PickFiles pick_files_;
    PickSave pick_save_;
    QuitApp quit_app_;
};

// The program's one set of slots, all empty until the launcher fills them.
Hooks& hooks();

}  // namespace corvane::api
