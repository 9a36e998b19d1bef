#pragma once

// The program's one HTTP(S) client. Calls block the calling thread (never call them on the
// event loop); each runs its own small I/O loop with a time limit on every step and a deadline
// for the whole call.
//
// HTTPS trusts the machine's certificate store plus the CA file "cacert.pem" beside the
// program, and checks the server's host name. Nothing is decompressed: a body arrives as the
// server sent it.

#include "util/errors.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::util::http {

// A failed call: no connection, a time-out, a refused certificate, a refused redirect, a body
// over its limit. The text is a finished message for the user.
class HttpError : public Error {
public:
    using Error::Error;
};

// The server answered with a final status outside 200 to 299.
class HttpStatusError : public HttpError {
public:
    HttpStatusError(int status, const std::string& message) : HttpError(message), status_(status) {}
    int status() const { return status_; }

private:
    int status_;
};

// The caller's stop token was triggered while the call ran.
class Stopped : public HttpError {
public:
    Stopped() : HttpError("Đã dừng tải") {}
};

struct Request {
    std::string method = "GET";
    std::string url;
    // Sent as given; a "User-Agent" here replaces the program's own.
    std::vector<std::pair<std::string, std::string>> headers = {};
    std::string body = {};
};

struct Options {
    // Seconds allowed for the name lookup, the connection and each read or write (under
    // clock::scaled).
    double timeout = 15;
    // Seconds allowed for the whole call, redirects included (under clock::scaled): a server
    // that trickles its answer cannot hold the caller past it.
    double deadline = 15;
    // Refuse plain http, for the first address and for every redirect.
    bool https_only = false;
    // Redirects followed; with 0 a redirect is a status error like any other non-2xx reply.
    // A redirect from https to http is always refused.
    int max_redirects = 0;
    // Largest body accepted, in bytes.
    std::uint64_t max_body = 16u << 20;
    // Largest piece handed to a body callback.
    std::size_t piece_size = 262144;
};

// "PivraVideoZelbar/" and the version: what every request of the program says it is.
std::string user_agent();

// Sends the request and returns the body of a 2xx reply. A stop ends the call at once,
// whatever step it waits on, with Stopped.
std::string fetch(const Request& request, const Options& options, std::stop_token stop = {});

// Sends the request and hands the body of a 2xx reply to `on_piece` as it arrives. A stop ends
// the call at once, or after the piece being handed over, with Stopped.
void stream(const Request& request, const Options& options,
            const std::function<void(std::string_view piece)>& on_piece, std::stop_token stop = {});

// Streams the body into `file` (created once the server has answered, truncated when it
// exists) and reports the size of every piece written.
void download_to_file(const Request& request, const Options& options,
                      const std::filesystem::path& file,
                      const std::function<void(std::size_t piece_bytes)>& on_progress,
                      std::stop_token stop = {});

// The CA file trusted besides the machine's store: "cacert.pem" in the folder of the running
// executable, unless replaced here (tests trust their own certificate this way). A file that
// is missing or cannot be read is passed over.
void set_ca_file(const std::filesystem::path& file);
std::filesystem::path ca_file();

}  // namespace corvane::util::http
