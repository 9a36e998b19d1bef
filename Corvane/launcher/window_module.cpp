// The window module's entry: the app window and the desktop services of this folder.

#include "launcher/window_entry.hpp"
#include "launcher/window_services.hpp"

namespace corvane::launcher {
namespace {

void run_app_window(const WindowLook& look,
                    const std::function<void(std::shared_ptr<WindowDialogs>)>& ready) {
    AppWindow window(look);
    ready(window.dialogs());
    window.run();
}

constexpr WindowEntry kEntry{.version = WINDOW_ENTRY_VERSION,
                             .message = message,
                             .ask_yes_no = ask_yes_no,
                             .set_app_id = set_app_id,
                             .focus_existing = focus_existing,
                             .run_app_window = run_app_window};

}  // namespace
}  // namespace corvane::launcher

extern "C" __attribute__((visibility("default"))) const void* corvane_window_entry() {
    return &corvane::launcher::kEntry;
}
