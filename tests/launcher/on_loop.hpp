#pragma once

#include <glib.h>

#include <atomic>
#include <functional>
#include <future>

namespace corvane::test {

// Runs `work` on the thread that runs `context` (nullptr: the default one) and waits for it.
inline void run_on_loop(GMainContext* context, const std::function<void()>& work) {
    // GLib hands the job over through locks ThreadSanitizer cannot see; the flag, read first
    // on the loop's thread, shows it that everything written here before comes before.
    struct Handoff {
        std::atomic<bool> handed{false};
        const std::function<void()>* work = nullptr;
        std::promise<void> done;
    } handoff;
    handoff.work = &work;
    auto finished = handoff.done.get_future();
    handoff.handed.store(true, std::memory_order_release);
    g_main_context_invoke(
        context,
        [](gpointer data) -> gboolean {
            auto& job = *static_cast<Handoff*>(data);
            (void)job.handed.load(std::memory_order_acquire);
            (*job.work)();
            job.done.set_value();
            return G_SOURCE_REMOVE;
        },
        &handoff);
    finished.wait();
}

}  // namespace corvane::test
