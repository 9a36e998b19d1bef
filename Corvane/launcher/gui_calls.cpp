#include "launcher/gui_calls.hpp"

#include <glib.h>

#include <atomic>
#include <vector>

namespace corvane::launcher {

std::uint64_t GuiCalls::next_id() {
    const std::lock_guard lock(mutex_);
    return ++last_id_;
}

bool GuiCalls::ended() const {
    const std::lock_guard lock(mutex_);
    return ended_;
}

bool GuiCalls::post(std::uint64_t id, std::function<void()> run, std::function<void()> cancel) {
    {
        const std::lock_guard lock(mutex_);
        if (ended_) return false;
        waiting_.emplace(id, std::move(cancel));
    }
    // GLib hands the job over with its own futex locks, which ThreadSanitizer cannot see: the
    // job is published through `calls`, stored last here and read first on the GUI thread.
    struct Job {
        std::atomic<GuiCalls*> calls{nullptr};
        std::function<void()> run;
    };
    auto* job = new Job;
    job->run = std::move(run);
    job->calls.store(this, std::memory_order_release);
    g_main_context_invoke_full(
        context_, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            auto* job = static_cast<Job*>(data);
            GuiCalls* calls = job->calls.load(std::memory_order_acquire);
            // A loop run again after the end (a message box's, say) must not start a dialog.
            if (!calls->ended()) job->run();
            return G_SOURCE_REMOVE;
        },
        job, [](gpointer data) { delete static_cast<Job*>(data); });
    return true;
}

void GuiCalls::forget(std::uint64_t id) {
    const std::lock_guard lock(mutex_);
    waiting_.erase(id);
}

void GuiCalls::end() {
    std::vector<std::function<void()>> cancels;
    {
        const std::lock_guard lock(mutex_);
        ended_ = true;
        for (auto& [id, cancel] : waiting_)
            cancels.push_back(std::move(cancel));
        waiting_.clear();
    }
    for (const auto& cancel : cancels)
        cancel();
}

}  // namespace corvane::launcher
