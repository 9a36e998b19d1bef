// Downloading a 100 MB result through the page's slices (real Chromium against the Muse
// simulator), against fetching the same file from the simulator directly over HTTP. Reports
// both times and their ratio (direct time / page time; the goal is at least 0.5).
#include "ops_fixture.hpp"
#include "util/clock.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>
#include <stdexcept>

namespace {

using namespace corvane;
namespace json = boost::json;

constexpr std::int64_t kSize = 100'000'000;

double seconds_of(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The Muse tests' set-up, driven by hand outside the test runner: a signed-in account whose
// conversation holds one 100 MB video.
class Stage : public test::MuseOperations {
public:
    void TestBody() override {}

    void open() {
        SetUp();
        util::clock::set_scale(0.2);
        queue(json::array{json::object{
            {"run", 0},
            {"files", json::array{json::object{{"kind", "video"}, {"bytes", kSize}}}}}});
        const std::string id = run(client_->submit("video", "biển", "16:9", {}));
        const auto media = run(client_->wait_result(test::wait_for(id, "video", 60)));
        if (media.size() != 1) throw std::runtime_error("no video to read");
        path_ = media[0].path;
        util::clock::set_scale(1.0);
    }
    void close() { TearDown(); }

    std::string direct() const { return workspace_file(path_); }
    std::string through_page() { return run(client_->download(path_)); }

private:
    std::string path_;
};

void BM_PageSlicesAgainstADirectFetch(benchmark::State& state) {
    Stage stage;
    stage.open();
    double direct = 0;
    double page = 0;
    for (auto _ : state) {
        std::string expected, got;
        direct = seconds_of([&] { expected = stage.direct(); });
        page = seconds_of([&] { got = stage.through_page(); });
        if (got != expected) state.SkipWithError("the bytes differ");
        state.SetIterationTime(page);
    }
    stage.close();
    state.SetBytesProcessed(state.iterations() * kSize);
    state.counters["direct_s"] = direct;
    state.counters["page_s"] = page;
    state.counters["ratio"] = direct / page;
}

BENCHMARK(BM_PageSlicesAgainstADirectFetch)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
