/*
 * Forwards each desktop call to a function table that is fetched from a shared library on first
 * use. The load result, entry or error text, is kept for the whole run, so callers test the entry
 * for null and pick their own fallback.
 */
#include "launcher/window_loader.hpp"

#include "launcher/window_entry.hpp"

#include "util/modules.hpp"

#include <iostream>

namespace corvane::launcher::window {
namespace {

const util::modules::Loaded<WindowEntry>& loaded() {
    // The static makes the load happen once even when threads race here; a failed load is kept too
    // and not tried again.
    static const auto once =
        util::modules::load<WindowEntry>(MODULE_FILE, "corvane_window_entry", WINDOW_ENTRY_VERSION);
    return once;
}

}  // namespace

void message(const std::string& text) {
    if (const auto* entry = loaded().entry) return entry->message(text);
    std::cout << text << std::endl;
}

bool ask_yes_no(const std::string& text) {
    const auto* entry = loaded().entry;
    return entry != nullptr && entry->ask_yes_no(text);
}

void set_app_id() {
    if (const auto* entry = loaded().entry) entry->set_app_id();
}

bool focus_existing(const std::string& title) {
    const auto* entry = loaded().entry;
    return entry != nullptr && entry->focus_existing(title);
}

void run_app_window(const WindowLook& look,
                    const std::function<void(std::shared_ptr<WindowDialogs>)>& ready) {
    const auto& module = loaded();
    if (module.entry == nullptr) {
        throw AppWindowError("không nạp được thư viện cửa sổ: " + module.error);
    }
    module.entry->run_app_window(look, ready);
}

}  // namespace corvane::launcher::window
