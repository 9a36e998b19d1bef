// The output library's two figures, on a loopback server in a temporary install:
//   - GET /files/ of a 200 MB video read by curl, against `cat` of the same file to
//     /dev/null, alternated in one run (the file stays in the page cache for both);
//   - GET /api/library with 10,000 outputs.
#include "api/http/server_thread.hpp"
#include "api/local_api.hpp"
#include "db/store.hpp"
#include "output_install.hpp"
#include "platform/process.hpp"
#include "worker/runner.hpp"
#include "worker/task_service.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace corvane;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

double seconds_of(const std::vector<std::string>& argv) {
    const auto start = Clock::now();
    const auto done = platform::run({argv});
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    if (done.exit_code != 0) throw std::runtime_error(argv[0] + " failed: " + done.err);
    return took;
}

// The transfer time that curl itself measures, without its own start-up.
double curl_seconds(const std::string& url) {
    const auto done =
        platform::run({{"curl", "-sS", "-o", "/dev/null", "-w", "%{time_total}", url}});
    if (done.exit_code != 0) throw std::runtime_error("curl failed: " + done.err);
    return std::stod(done.out);
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void write_video(const fs::path& file, std::size_t bytes) {
    std::mt19937_64 random(7);
    std::vector<std::uint64_t> block(1 << 17);
    std::ofstream out(file, std::ios::binary);
    for (std::size_t written = 0; written < bytes; written += block.size() * 8) {
        for (auto& word : block)
            word = random();
        out.write(reinterpret_cast<const char*>(block.data()), block.size() * 8);
    }
}

void add_outputs(int n) {
    const std::string project = db::new_id();
    db::x("INSERT INTO projects(id, name, created_at) VALUES(?,?,1)", {project, "Phim dài"});
    std::vector<db::Args> rows;
    for (int i = 0; i < n; ++i) {
        const double at = 1000.0 + i;
        rows.push_back({db::new_id(), project, i + 1, "Cảnh số " + std::to_string(i + 1),
                        "[\"Phim_dai/" + std::to_string(i + 1) + ". C\\u1ea3nh.mp4\"]", at, at});
    }
    db::many(
        "INSERT INTO tasks(id, project_id, seq, kind, prompt, ratio, status, outputs, "
        "created_at, updated_at) VALUES(?,?,?,'video',?,'9:16','done',?,?,?)",
        rows);
}

}  // namespace

int main() {
    const bench::OutputInstall setup;
    const fs::path& root = setup.root;
    const fs::path video = root / "P" / "video.mp4";
    write_video(video, std::size_t{200} << 20);
    add_outputs(10'000);
    {
        api::Runtime runtime;
        // No task is queued: the runner never makes a client.
        worker::Runner runner(runtime.loop, {});
        worker::TaskService tasks(runner);
        const api::App app = api::make_app({runner, tasks, runtime.workers.get_executor()});
        api::Server server(runtime, app, {});
        api::ServerThread thread(server);
        const std::string base = "http://127.0.0.1:" + std::to_string(server.port());

        std::vector<double> served;
        std::vector<double> read;
        seconds_of({"cat", video.string()});  // into the page cache
        for (int i = 0; i < 7; ++i) {
            served.push_back(curl_seconds(base + "/files/P/video.mp4"));
            read.push_back(seconds_of({"sh", "-c", "cat \"$0\" > /dev/null", video.string()}));
        }
        const double mb = 200.0 * 1.048576;
        std::cout << "/files/ 200 MB: median " << median(served) << " s (" << mb / median(served)
                  << " MB/s); cat: median " << median(read) << " s (" << mb / median(read)
                  << " MB/s); ratio " << median(read) / median(served) << "\n";

        std::vector<double> listing;
        for (int i = 0; i < 21; ++i)
            listing.push_back(curl_seconds(base + "/api/library") * 1000);
        std::cout << "/api/library, 10,000 outputs: median " << median(listing) << " ms, max "
                  << *std::max_element(listing.begin(), listing.end()) << " ms\n";
        thread.stop(8s);
    }
    return 0;
}
