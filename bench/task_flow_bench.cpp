// Tasks through the whole program against a simulator that answers at once: the packaged
// program, its task runner and the real Muse client in real Chromium. Reports completed tasks
// per second for a number of slots, and the time from a task's launch to its saved file.
#include "db/store.hpp"
#include "program_fixture.hpp"

#include <benchmark/benchmark.h>
#include <boost/json/array.hpp>

#include <algorithm>
#include <chrono>
#include <map>
#include <numeric>
#include <set>
#include <stdexcept>
#include <thread>

namespace {

using namespace corvane;
namespace json = boost::json;
using Clock = std::chrono::steady_clock;

constexpr int kTasks = 24;

// The end-to-end test set-up, driven by hand outside the test runner.
class Stage : public test::ProgramTest {
public:
    void TestBody() override {}

    void open(int slots) {
        SetUp();
        db::x("UPDATE accounts SET image_threads=?", {slots});
        control("account", json::object{{"name", kSimAccount}, {"run_seconds", 0}});
        start_program();
    }
    void close() { TearDown(); }

    struct Figures {
        double seconds = 0;
        std::vector<double> latencies;
    };

    // Queues the tasks and follows them every 20 ms until all are done.
    Figures run_tasks() {
        const std::string project = add_project("Đo");
        json::array prompts;
        for (int i = 0; i < kTasks; ++i)
            prompts.emplace_back("Ảnh số " + std::to_string(i));
        const auto start = Clock::now();
        post("/api/tasks", {{"project_id", project}, {"kind", "image"}, {"prompts", prompts}});
        std::map<std::string, Clock::time_point> launched;
        std::set<std::string> finished;
        Figures figures;
        while (figures.latencies.size() < kTasks) {
            for (const auto& task : tasks_of(project)) {
                const std::string id(task.at("id").as_string());
                const auto& status = task.at("status").as_string();
                if (status == "running" && !launched.contains(id)) launched[id] = Clock::now();
                if (status == "done" && !finished.contains(id)) {
                    // A run shorter than one look counts from the request.
                    const auto from = launched.contains(id) ? launched[id] : start;
                    figures.latencies.push_back(
                        std::chrono::duration<double>(Clock::now() - from).count());
                    finished.insert(id);
                }
                if (status == "error")
                    throw std::runtime_error(std::string(task.at("message").as_string()));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        figures.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        return figures;
    }
};

void BM_TasksThroughTheProgram(benchmark::State& state) {
    const int slots = static_cast<int>(state.range(0));
    for (auto _ : state) {
        Stage stage;
        stage.open(slots);
        const auto figures = stage.run_tasks();
        stage.close();
        state.SetIterationTime(figures.seconds);
        auto sorted = figures.latencies;
        std::sort(sorted.begin(), sorted.end());
        state.counters["tasks_per_s"] = kTasks / figures.seconds;
        state.counters["per_slot_per_s"] = kTasks / figures.seconds / slots;
        state.counters["latency_mean_s"] =
            std::accumulate(sorted.begin(), sorted.end(), 0.0) / static_cast<double>(sorted.size());
        state.counters["latency_p90_s"] = sorted[sorted.size() * 9 / 10];
    }
}

BENCHMARK(BM_TasksThroughTheProgram)
    ->Arg(1)
    ->Arg(4)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
