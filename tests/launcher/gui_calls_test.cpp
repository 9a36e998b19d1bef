// Calls into a GUI thread's main loop from other threads, on a plain GLib loop of the test's
// own.
#include "launcher/gui_calls.hpp"

#include "on_loop.hpp"

#include <glib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace corvane::launcher {
namespace {

// A main loop on a thread of its own, like the GUI thread's.
class LoopThread {
public:
    LoopThread() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
        thread_ = std::thread([this] {
            g_main_context_push_thread_default(context_);
            g_main_loop_run(loop_);
            g_main_context_pop_thread_default(context_);
        });
    }
    ~LoopThread() {
        g_main_loop_quit(loop_);
        thread_.join();
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }
    GMainContext* context() const { return context_; }

    // Runs `work` on the loop's thread and waits for it.
    void run(const std::function<void()>& work) { test::run_on_loop(context_, work); }

private:
    GMainContext* context_;
    GMainLoop* loop_;
    std::thread thread_;
};

TEST(GuiCalls, AnswersComeFromTheGuiThreadThenOrLater) {
    LoopThread gui;
    GuiCalls calls(gui.context());
    std::thread::id ran_on;
    EXPECT_EQ(calls.ask<std::string>(
                  [&](GuiCalls::Reply<std::string> reply) {
                      ran_on = std::this_thread::get_id();
                      reply("ngay");
                  },
                  "huỷ"),
              "ngay");
    EXPECT_NE(ran_on, std::this_thread::get_id());

    // A reply kept and given on a later turn of the loop, and a second reply that no longer
    // counts.
    GuiCalls::Reply<std::string> kept;
    auto answer = std::async(std::launch::async, [&] {
        return calls.ask<std::string>([&](GuiCalls::Reply<std::string> reply) { kept = reply; },
                                      "huỷ");
    });
    while (answer.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
        gui.run([&] {
            if (kept) {
                kept("sau");
                kept("lần hai");
            }
        });
    }
    EXPECT_EQ(answer.get(), "sau");
}

TEST(GuiCalls, TheEndCancelsWaitingCallsAndEveryLaterOne) {
    LoopThread gui;
    GuiCalls calls(gui.context());
    std::atomic<int> started = 0;
    std::vector<std::future<std::vector<std::string>>> waiting;
    for (int i = 0; i < 8; ++i) {
        waiting.push_back(std::async(std::launch::async, [&] {
            return calls.ask<std::vector<std::string>>(
                [&](GuiCalls::Reply<std::vector<std::string>>) { ++started; }, {});
        }));
    }
    while (started < 8)
        gui.run([] {});
    gui.run([&] { calls.end(); });
    for (auto& call : waiting)
        EXPECT_TRUE(call.get().empty());

    bool ran = false;
    EXPECT_EQ(calls.ask<std::optional<std::string>>(
                  [&](GuiCalls::Reply<std::optional<std::string>> reply) {
                      ran = true;
                      reply("không");
                  },
                  std::nullopt),
              std::nullopt);
    gui.run([] {});
    EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace corvane::launcher
