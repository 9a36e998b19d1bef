/*
 * Writes a configuration file for a free port, starts tinyproxy on it and returns from the
 * constructor once the port accepts a connection. A test can therefore use port() straight away.
 */
#include "support/tinyproxy.hpp"

#include "engine/chrome.hpp"
#include "support/engine_env.hpp"
#include "util/files.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace corvane::test {
namespace {

// A completed TCP connect is the whole check; no proxy request is sent.
bool accepts_connections(int port) {
    const util::files::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

}  // namespace

Tinyproxy::Tinyproxy(std::optional<Login> login) : port_(engine::chrome::free_port()) {
    std::string config = "Port " + std::to_string(port_) +
                         "\n"
                         "Listen 127.0.0.1\n"
                         "Timeout 30\n"
                         "MaxClients 50\n"
                         "Allow 127.0.0.1\n"
                         "LogLevel Info\n"
                         "LogFile \"" +
                         (dir_ / "tinyproxy.log").string() + "\"\n";
    // Without a login this line is left out and the proxy asks for none.
    if (login) config += "BasicAuth " + login->username + " " + login->password + "\n";
    write_file(dir_ / "tinyproxy.conf", config);
    // In the foreground, so it stays this test's child and ends with it.
    process_ = std::make_unique<platform::Process>(
        platform::Command{{"tinyproxy", "-d", "-c", (dir_ / "tinyproxy.conf").string()}});
    // Starting the process does not mean it listens yet, so the port is polled. The log goes into
    // the error because the folder holding it goes away with the failed object.
    if (!eventually([&] { return accepts_connections(port_); })) {
        throw std::runtime_error("tinyproxy did not start: " + log());
    }
}

// Members go in reverse order of declaration: the process first, then the folder with its
// configuration and log.
Tinyproxy::~Tinyproxy() = default;

std::string Tinyproxy::log() const {
    try {
        return read_file(dir_ / "tinyproxy.log");
    } catch (const std::exception&) {
        // An unreadable log counts as empty, so the start-up error above can be thrown even when
        // tinyproxy wrote nothing.
        return {};
    }
}

}  // namespace corvane::test
