#pragma once

// The packaged program run as "--server" by a benchmark: a free loopback port, plain GET
// requests over their own connections, and the process's memory as /proc tells it.

#include "util/files.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

namespace corvane::bench {

inline int free_port() {
    const util::files::Fd fd(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), size);
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &size);
    return ntohs(address.sin_port);
}

// The whole answer (status line, headers and body) to one request, read until the server
// closes the connection; nullopt when nothing answers on the port. A body goes as JSON.
inline std::optional<std::string> request(int port, const std::string& method,
                                          const std::string& target, const std::string& body = "") {
    const util::files::Fd fd(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        return std::nullopt;
    }
    std::string head = method + " " + target +
                       " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                       "\r\nConnection: close\r\n";
    if (!body.empty()) {
        head += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\n";
    }
    const std::string whole = head + "\r\n" + body;
    if (::send(fd.get(), whole.data(), whole.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(whole.size())) {
        return std::nullopt;
    }
    std::string answer;
    char piece[65536];
    for (ssize_t n; (n = ::read(fd.get(), piece, sizeof piece)) > 0;)
        answer.append(piece, static_cast<std::size_t>(n));
    return answer;
}

inline std::optional<std::string> get(int port, const std::string& target) {
    return request(port, "GET", target);
}

// A field in kB of a /proc file of the process ("VmRSS:" of status, "Pss:" of smaps_rollup).
inline long kib_of(pid_t pid, const std::string& file, const std::string& field) {
    std::ifstream lines("/proc/" + std::to_string(pid) + "/" + file);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with(field)) return std::strtol(line.c_str() + field.size(), nullptr, 10);
    }
    return -1;
}

}  // namespace corvane::bench
