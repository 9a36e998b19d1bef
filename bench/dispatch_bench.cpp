// One dispatcher pass over 10,000 queued tasks and 50 accounts: the pass that fills every
// free slot, and the passes that follow while every slot is busy (the usual case: one pass a
// second while runs go on). The runs are launched but never run here.
#include "db/schema.hpp"
#include "db/settings.hpp"
#include "db/store.hpp"
#include "engine/muse/client.hpp"
#include "paths.hpp"
#include "worker/runner.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace corvane;
namespace fs = std::filesystem;

constexpr int kTasks = 10'000;
constexpr int kAccounts = 50;
constexpr int kProjects = 20;

// A temporary install with the queue and the accounts, made once for the program.
class Setup {
public:
    Setup() {
        base_ = fs::temp_directory_path() / ("dispatch-bench-" + std::to_string(::getpid()));
        fs::create_directories(base_);
        paths::Inputs inputs;
        inputs.base = base_;
        const auto& p = paths::load(inputs);
        db::open(p.DB_FILE);
        std::vector<db::Args> projects, accounts, tasks;
        for (int i = 0; i < kProjects; ++i) {
            projects.push_back({"p" + std::to_string(i), "Dự án " + std::to_string(i), 1.0});
        }
        for (int i = 0; i < kAccounts; ++i) {
            accounts.push_back({"a" + std::to_string(i), i, "Tài khoản " + std::to_string(i), 1.0});
        }
        const std::string refs = R"([{"path": "/tmp/ref.png", "role": "ref", "label": ""}])";
        for (int i = 0; i < kTasks; ++i) {
            const char* kind = i % 3 == 0 ? "video" : "image";
            tasks.push_back({"t" + std::to_string(i), "p" + std::to_string(i % kProjects), i, kind,
                             std::string(300, 'x'), refs});
        }
        db::many("INSERT INTO projects(id, name, created_at) VALUES(?, ?, ?)", projects);
        db::many("INSERT INTO accounts(id, seq, name, created_at) VALUES(?, ?, ?, ?)", accounts);
        db::many(
            "INSERT INTO tasks(id, project_id, seq, kind, prompt, ratio, refs, status, "
            "message, created_at, updated_at) VALUES(?, ?, ?, ?, ?, '9:16', ?, 'queued', "
            "'Chờ chạy', 1, 1)",
            tasks);
        db::set_setting("max_total_threads", "0");
        db::set_setting("output_dir", (base_ / "out").string());
    }
    ~Setup() {
        db::detach();
        fs::remove_all(base_);
    }

private:
    fs::path base_;
};

Setup& setup() {
    static Setup s;
    return s;
}

void requeue() {
    db::x("UPDATE tasks SET status='queued' WHERE status='running'");
}

void BM_PassFillingEverySlot(benchmark::State& state) {
    setup();
    for (auto _ : state) {
        state.PauseTiming();
        requeue();
        auto loop = std::make_unique<boost::asio::io_context>();
        auto runner = std::make_unique<worker::Runner>(
            *loop, engine::muse::muse_accounts(loop->get_executor()));
        state.ResumeTiming();
        runner->_dispatch();
        state.PauseTiming();
        state.counters["launched"] = static_cast<double>(runner->active_count());
        runner.reset();
        loop.reset();
        state.ResumeTiming();
    }
}

void BM_PassWhileEverySlotIsBusy(benchmark::State& state) {
    setup();
    requeue();
    boost::asio::io_context loop;
    worker::Runner runner(loop, engine::muse::muse_accounts(loop.get_executor()));
    runner._dispatch();
    for (auto _ : state)
        runner._dispatch();
    state.counters["active"] = static_cast<double>(runner.active_count());
}

BENCHMARK(BM_PassFillingEverySlot)->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(BM_PassWhileEverySlotIsBusy)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
