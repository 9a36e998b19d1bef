// The output library's two figures, on a loopback server in a temporary install:
//   - GET /files/ of a 200 MB video read by curl, against `cat` of the same file to
//     /dev/null, alternated in one run (the file stays in the page cache for both), and
//     against the same curl reading it from a bare loop that only calls sendfile, which is
//     as fast as loopback TCP goes on this machine;
//   - GET /api/library with 10,000 outputs.
#include "api/http/server_thread.hpp"
#include "api/local_api.hpp"
#include "db/store.hpp"
#include "output_install.hpp"
#include "platform/process.hpp"
#include "worker/runner.hpp"
#include "worker/task_service.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace corvane;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Wall time of the whole command, process start included. A failed command throws, so its time
// never enters a median.
double seconds_of(const std::vector<std::string>& argv) {
    const auto start = Clock::now();
    const auto done = platform::run({argv});
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    if (done.exit_code != 0) throw std::runtime_error(argv[0] + " failed: " + done.err);
    return took;
}

// The transfer time that curl itself measures, without its own start-up.
double curl_seconds(const std::string& url) {
    // The body goes to /dev/null and -w prints only the time, so standard output is a bare number
    // for stod. With -sS the progress meter is off but errors still reach the exception text.
    const auto done =
        platform::run({{"curl", "-sS", "-o", "/dev/null", "-w", "%{time_total}", url}});
    if (done.exit_code != 0) throw std::runtime_error("curl failed: " + done.err);
    return std::stod(done.out);
}

// Answers every connection with the whole file and nothing else: no parsing, no loop.
class BareFileServer {
public:
    // Port 0 lets the kernel choose, and getsockname then reads the choice back. The socket
    // already listens when the constructor returns, so url() can be used at once: early
    // connections wait in the backlog.
    explicit BareFileServer(fs::path file) : file_(std::move(file)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(listener_, 4) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("bare server: no loopback port");
        port_ = ntohs(address.sin_port);
        // Started last, because serve() uses the listening socket from its first step.
        thread_ = std::thread([this] { serve(); });
    }
    // The shutdown makes the blocked accept fail, which ends the loop in serve(). The socket is
    // closed only after the join, so the thread cannot meet a descriptor number that has been
    // given to something else.
    ~BareFileServer() {
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }
    // The thread holds this object's address and the destructor closes its socket, so a copy would
    // break both.
    BareFileServer(const BareFileServer&) = delete;
    BareFileServer& operator=(const BareFileServer&) = delete;

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

private:
    void serve() {
        // The close sits in the loop's step, so every continue below also closes the client. One
        // connection is served at a time.
        for (int client; (client = ::accept(listener_, nullptr, nullptr)) >= 0; ::close(client)) {
            char request[4096];
            // What arrives is not looked at; it only shows that the client has sent something.
            if (::recv(client, request, sizeof request, 0) <= 0) continue;
            const auto size = fs::file_size(file_);
            const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) +
                                     "\r\nConnection: close\r\n\r\n";
            if (::send(client, head.data(), head.size(), 0) < 0) continue;
            const int body = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
            // sendfile moves the offset forward itself, so a partial transfer goes on where it
            // stopped. The loop ends at the full size, or when a call sends nothing or fails.
            off_t offset = 0;
            while (body >= 0 && offset < static_cast<off_t>(size) &&
                   ::sendfile(client, body, &offset, size - offset) > 0) {
            }
            if (body >= 0) ::close(body);
        }
    }

    fs::path file_;
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
};

// Sorts its own copy, so the caller's samples keep their order. Seven samples give the fourth
// smallest; an even count would give the upper of the two middle ones. The list must not be empty.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Writes whole blocks of 131,072 eight-byte words, which is 1 MiB, so a size between blocks is
// rounded up; the 200 MiB asked for here are exactly 200 blocks. The fixed seed gives the same
// bytes in every run.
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

}  // namespace

int main() {
    // Declared first and so destroyed last: the database stays open and the folder stays in place
    // until the server's block below has ended.
    const bench::OutputInstall setup;
    const fs::path& root = setup.root;
    const fs::path video = root / "P" / "video.mp4";
    write_video(video, std::size_t{200} << 20);
    // Adds database rows only; the output files they name are not created.
    bench::add_outputs(10'000);
    {
        // The objects of this block are built on the ones above them, so their order matters: they
        // are destroyed in reverse, the runtime last.
        api::Runtime runtime;
        // No task is queued: the runner never makes a client.
        worker::Runner runner(runtime.loop, {});
        worker::TaskService tasks(runner);
        const api::App app = api::make_app(
            {runner, tasks, runtime.workers.get_executor(), runtime.frames.get_executor()});
        api::Server server(runtime, app, {});
        api::ServerThread thread(server);
        const std::string base = "http://127.0.0.1:" + std::to_string(server.port());

        const BareFileServer bare(video);
        std::vector<double> served;
        std::vector<double> read;
        std::vector<double> bare_served;
        // The time of this first read is dropped, so the first sample does not pay for the disk.
        seconds_of({"cat", video.string()});  // into the page cache
        // Taking the three measurements in turn spreads a slow spell of the machine over all of
        // them instead of letting it fall on one.
        for (int i = 0; i < 7; ++i) {
            served.push_back(curl_seconds(base + "/files/P/video.mp4"));
            // The path is passed as $0, so the shell never parses it. This time includes starting
            // sh and cat, while curl's figure leaves its own start out.
            read.push_back(seconds_of({"sh", "-c", "cat \"$0\" > /dev/null", video.string()}));
            bare_served.push_back(curl_seconds(bare.url()));
        }
        // The file is 200 MiB, which is 209.7152 million bytes; a median of 0.1 s is then printed
        // as about 2,097 MB/s.
        const double mb = 200.0 * 1.048576;
        // The ratios divide the time of the reference by the time of the server, so above 1 means
        // faster than the reference: cat at 0.05 s against 0.1 s served gives 0.5.
        std::cout << "/files/ 200 MB: median " << median(served) << " s (" << mb / median(served)
                  << " MB/s); cat: median " << median(read) << " s (" << mb / median(read)
                  << " MB/s); ratio " << median(read) / median(served) << "\n"
                  << "bare sendfile loop, same curl: median " << median(bare_served) << " s ("
                  << mb / median(bare_served) << " MB/s); /files/ against it "
                  << median(bare_served) / median(served) << "; it against cat "
                  << median(read) / median(bare_served) << "\n";

        std::vector<double> listing;
        // An odd count, so the median is a real sample, the eleventh of the sorted times; curl's
        // seconds become milliseconds.
        for (int i = 0; i < 21; ++i)
            listing.push_back(curl_seconds(base + "/api/library") * 1000);
        std::cout << "/api/library, 10,000 outputs: median " << median(listing) << " ms, max "
                  << *std::max_element(listing.begin(), listing.end()) << " ms\n";
        // Stops the server thread while the server, the app and the runner behind it still exist.
        thread.stop(8s);
    }
    return 0;
}
