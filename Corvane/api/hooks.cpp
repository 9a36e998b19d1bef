/*
 * Keeps replaceable functions in slots behind one mutex. Getters copy a function out and setters
 * swap one in, so the lock covers only the exchange and never the call of a hook.
 */
#include "api/hooks.hpp"

namespace corvane::api {
namespace {

template <class Hook>
Hook copy_of(std::mutex& mutex, const Hook& slot) {
    std::lock_guard lock(mutex);
    return slot;
}

template <class Hook>
void replace(std::mutex& mutex, Hook& slot, Hook hook) {
    std::lock_guard lock(mutex);
    // Leaves the old function in the parameter. Destroying it under this non-recursive mutex could
    // deadlock if its captured state called back into the slots.
    slot.swap(hook);
}  // the old function is destroyed here, outside the lock

}  // namespace

Hooks::PickFolder Hooks::pick_folder() const {
    return copy_of(mutex_, pick_folder_);
}
Hooks::PickFiles Hooks::pick_files() const {
    return copy_of(mutex_, pick_files_);
}
Hooks::PickSave Hooks::pick_save() const {
    return copy_of(mutex_, pick_save_);
}
Hooks::QuitApp Hooks::quit_app() const {
    return copy_of(mutex_, quit_app_);
}

void Hooks::set_pick_folder(PickFolder hook) {
    replace(mutex_, pick_folder_, std::move(hook));
}
void Hooks::set_pick_files(PickFiles hook) {
    replace(mutex_, pick_files_, std::move(hook));
}
void Hooks::set_pick_save(PickSave hook) {
    replace(mutex_, pick_save_, std::move(hook));
}
void Hooks::set_quit_app(QuitApp hook) {
    replace(mutex_, quit_app_, std::move(hook));
}

Hooks& hooks() {
    static Hooks slots;
    return slots;
}

}  // namespace corvane::api
