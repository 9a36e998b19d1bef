#pragma once

#include <glib.h>

#include <functional>
#include <future>

namespace corvane::test {

// Runs `work` on the thread that runs `context` (nullptr: the default one) and waits for it.
inline void run_on_loop(GMainContext* context, const std::function<void()>& work) {
    std::promise<void> done;
    auto job = [&] {
        work();
        done.set_value();
    };
    g_main_context_invoke(
        context,
        [](gpointer data) -> gboolean {
            (*static_cast<decltype(job)*>(data))();
            return G_SOURCE_REMOVE;
        },
        &job);
    done.get_future().wait();
}

}  // namespace corvane::test
