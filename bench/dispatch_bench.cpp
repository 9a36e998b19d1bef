// One dispatcher pass over 10,000 queued tasks and 50 accounts: the pass that fills every
// free slot, and the passes that follow while every slot is busy (the usual case: one pass a
// second while runs go on). The runs are launched but never run here.
#include "db/store.hpp"
#include "engine/muse/client.hpp"
#include "queue_install.hpp"
#include "worker/runner.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>

#include <memory>

namespace {

using namespace corvane;

struct FilledQueue : bench::QueueInstall {
    FilledQueue() { fill_queue(); }
};

// Made once for the program.
void setup() {
    static const FilledQueue install;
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
