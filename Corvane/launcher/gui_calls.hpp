#pragma once

// Calls from other threads into the GUI thread's main loop that wait for their answer. Once
// that loop is over, a call answers its "cancelled" value at once instead of waiting forever.

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

typedef struct _GMainContext GMainContext;

namespace corvane::launcher {

class GuiCalls {
public:
    template <class T>
    using Reply = std::function<void(T)>;

    // `context`: the GUI thread's main context (nullptr: the default one).
    explicit GuiCalls(GMainContext* context = nullptr) : context_(context) {}
    GuiCalls(const GuiCalls&) = delete;
    GuiCalls& operator=(const GuiCalls&) = delete;

    // Runs `start` on the GUI thread, handing it a reply that it may call then or later (the
    // first call counts), and waits for that reply. Never call it from the GUI thread itself.
    template <class T>
    T ask(std::function<void(Reply<T>)> start, T cancelled) {
        auto promise = std::make_shared<std::promise<T>>();
        auto answered = std::make_shared<std::atomic<bool>>(false);
        auto future = promise->get_future();
        const std::uint64_t id = next_id();
        Reply<T> reply = [this, id, promise, answered](T value) {
            if (answered->exchange(true)) return;
            forget(id);
            promise->set_value(std::move(value));
        };
        if (!post(
                id, [start = std::move(start), reply] { start(reply); },
                [reply, cancelled] { reply(cancelled); })) {
            return cancelled;
        }
        return future.get();
    }

    // Called on the GUI thread when no more calls can be served (its window is gone or its
    // loop has ended): every call still waiting gets its cancelled value, and so does every
    // later one, at once.
    void end();

private:
    std::uint64_t next_id();
    // Queues `run` on the GUI thread, `cancel` to be called instead should the end come
    // first; false, with nothing queued, when the end has already come.
    bool post(std::uint64_t id, std::function<void()> run, std::function<void()> cancel);
    void forget(std::uint64_t id);
    // Whether the end has come; takes the lock.
    bool ended() const;

    GMainContext* context_;
    mutable std::mutex mutex_;
    bool ended_ = false;
    std::uint64_t last_id_ = 0;
    std::map<std::uint64_t, std::function<void()>> waiting_;
};

}  // namespace corvane::launcher
