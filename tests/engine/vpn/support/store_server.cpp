/*
 * Plays the extension store for a test: the update address answers with a redirect, the file
 * address with the package set last, anything else with 404. Construction points the program's
 * global store settings here and destruction resets them, so two servers must not overlap.
 */
#include "support/store_server.hpp"

#include "engine/chrome.hpp"
#include "engine/vpn/vpn.hpp"
#include "util/http_client.hpp"

namespace corvane::test {

StoreServer::StoreServer(const std::string& ext_id)
    : ext_id_(ext_id),
      certificate(make_certificate(certificates.path(), "localhost")),
      http(certificate) {
    util::http::set_ca_file(certificate.certificate);
    engine::vpn::set_store_for_tests(base_url(), ext_id_);
    http.handle([this](const Received& request) {
        if (request.target.starts_with("/service/update2/crx?")) {
            return Reply{302, {{"Location", http.url("/files/touchvpn.crx")}}, ""};
        }
        if (request.target == "/files/touchvpn.crx") {
            // This runs on the server's threads while a test may call serve, so the reply copies
            // the package under the lock.
            std::lock_guard lock(mutex_);
            return Reply{200, {{"Content-Type", "application/x-chrome-extension"}}, package_};
        }
        return Reply{404, {}, "not here"};
    });
}

StoreServer::~StoreServer() {
    engine::vpn::reset_store_for_tests();
}

void StoreServer::serve(std::string package) {
    std::lock_guard lock(mutex_);
    package_ = std::move(package);
}

void StoreServer::go_away() {
    engine::vpn::set_store_for_tests(
        "https://localhost:" + std::to_string(engine::chrome::free_port()), ext_id_);
}

// Counts the redirect step only, so a download that follows it counts once.
std::size_t StoreServer::downloads() const {
    std::size_t count = 0;
    for (const auto& request : http.requests()) {
        if (request.target.starts_with("/service/update2/crx?")) ++count;
    }
    return count;
}

}  // namespace corvane::test
