#pragma once

#include "support/loopback_server.hpp"
#include "support/temp_dir.hpp"

#include <mutex>
#include <string>

namespace corvane::test {

// The store's extension update service on loopback HTTPS: the download address redirects to
// the package, which a test sets and may change. The client trusts its certificate, and the
// program's store address and expected id point here and at `ext_id` while it lives.
class StoreServer {
    // Before the server, so that they outlive the threads answering from them.
    mutable std::mutex mutex_;
    std::string package_;
    std::string ext_id_;

public:
    explicit StoreServer(const std::string& ext_id);
    ~StoreServer();

    void serve(std::string package);
    std::string base_url() const { return http.url(""); }
    // Points the program at an address where nothing answers.
    void go_away();
    // Requests made to the download address.
    std::size_t downloads() const;

    TempDir certificates;
    TestCertificate certificate;
    LoopbackServer http;
};

}  // namespace corvane::test
