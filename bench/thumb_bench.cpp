// Thumbnails: the first-time 240-pixel thumbnail of a 4000x3000 JPEG and of a 108-megapixel
// phone photo (12000x9000) made in-process, each against Pillow's draft-mode thumbnail of the
// same file in the same run; and the cached thumbnail answered over loopback.
#include "api/http/server_thread.hpp"
#include "api/local_api.hpp"
#include "api/thumbnails.hpp"
#include "db/store.hpp"
#include "output_install.hpp"
#include "platform/process.hpp"
#include "worker/runner.hpp"
#include "worker/task_service.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

namespace {

using namespace corvane;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int kRuns = 15;

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Debian's Pillow (python3-pil, hence /usr/bin/python3) at its best: draft mode lets the JPEG
// decoder scale down while it decodes.
constexpr const char* kPillow = R"(
import io, sys, time
from PIL import Image
times = []
for _ in range(int(sys.argv[2])):
    start = time.perf_counter()
    with Image.open(sys.argv[1]) as im:
        im.draft("RGB", (240, 480))
        im = im.convert("RGB")
        im.thumbnail((240, 480), Image.BICUBIC)
        im.save(io.BytesIO(), "JPEG", quality=82)
    times.append(time.perf_counter() - start)
times.sort()
print(times[len(times) // 2] * 1000)
)";

// A JPEG of FFmpeg's test pattern, `size` ("4000x3000") pixels.
void photo_of(const fs::path& photo, const std::string& size) {
    const auto made =
        platform::run({{"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=" + size,
                        "-frames:v", "1", "-q:v", "3", photo.string()}});
    if (made.exit_code != 0) throw std::runtime_error(made.err);
}

void first_thumbnails(const fs::path& photo, const std::string& size) {
    // Each run makes a new entry: the width changes the key.
    std::vector<double> ours;
    for (int i = 0; i < kRuns; ++i) {
        const auto start = Clock::now();
        api::thumb_of(photo.string(), 240 - i);
        ours.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    const auto pillow =
        platform::run({{"/usr/bin/python3", "-c", kPillow, photo.string(), std::to_string(kRuns)}});
    if (pillow.exit_code != 0) throw std::runtime_error(pillow.err);
    const double theirs = std::stod(pillow.out);
    std::cout << "first thumbnail, 240 px of " << size << " JPEG: ours median " << median(ours)
              << " ms; Pillow draft median " << theirs << " ms; ratio " << median(ours) / theirs
              << "\n";
}

}  // namespace

int main() {
    const bench::OutputInstall setup;
    const fs::path& root = setup.root;
    const fs::path photo = root / "P" / "photo.jpg";
    photo_of(photo, "4000x3000");
    first_thumbnails(photo, "4000x3000");
    const fs::path phone = root / "P" / "phone.jpg";
    photo_of(phone, "12000x9000");
    first_thumbnails(phone, "12000x9000");
    {
        api::Runtime runtime;
        // No task is queued: the runner never makes a client.
        worker::Runner runner(runtime.loop, {});
        worker::TaskService tasks(runner);
        const api::App app = api::make_app(
            {runner, tasks, runtime.workers.get_executor(), runtime.frames.get_executor()});
        api::Server server(runtime, app, {});
        api::ServerThread thread(server);
        const std::string url =
            "http://127.0.0.1:" + std::to_string(server.port()) + "/thumb/P/photo.jpg";
        std::vector<std::string> argv = {"curl", "-sS"};
        for (int i = 0; i < 200; ++i)
            argv.insert(argv.end(), {"-o", "/dev/null", "-w", "%{time_total}\n", url});
        const auto cached = platform::run({argv});  // one connection, kept alive
        std::vector<double> times;
        std::size_t at = 0;
        for (std::size_t end; (end = cached.out.find('\n', at)) != std::string::npos; at = end + 1)
            times.push_back(std::stod(cached.out.substr(at, end - at)) * 1000);
        times.erase(times.begin());  // the first one makes the entry
        std::sort(times.begin(), times.end());
        std::cout << "cached /thumb/ over loopback, " << times.size() << " requests: p50 "
                  << times[times.size() / 2] << " ms, p99 " << times[times.size() * 99 / 100]
                  << " ms\n";
        thread.stop(8s);
    }
    return 0;
}
