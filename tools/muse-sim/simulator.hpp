#pragma once

// The Muse simulator as one object: its state folder, its HTTP server on a loopback port and
// the thread that serves it. Tests make one in-process; the muse-sim program wraps one.

#include <boost/json/value.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace corvane::musesim {

struct Options {
    // Where the state is kept across runs; empty: a temporary folder, removed at the end.
    std::filesystem::path state_dir;
    int port = 0;  // 0: a free port
    // The name the page is reached by; Chromium resolves every *.localhost name to loopback.
    std::string host_name = "muse.localhost";
    // The name of the login page's own host, which is another site than the page's.
    std::string login_host_name = "login.localhost";
    // Where the video clips are cached; empty: the user's cache folder.
    std::filesystem::path clip_cache;
};

class Simulator {
public:
    // Prepares the clips (running ffmpeg for those not cached yet), loads the state and starts
    // serving. Throws when the port cannot be bound or a clip cannot be made.
    explicit Simulator(Options options = {});
    // Stops serving and waits for the state to be written.
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    int port() const;
    // "http://" + host name + ":" + port: the service's base address.
    std::string base_url() const;
    const std::filesystem::path& state_dir() const;

    // Runs one control operation (see routes.hpp) on the service's loop and gives its answer.
    // Call it from any thread but that loop.
    boost::json::value control(std::string_view op, boost::json::value body);

private:
    struct Parts;
    std::unique_ptr<Parts> parts_;
};

}  // namespace corvane::musesim
