#pragma once

// What a release publisher does, for tests: an Ed25519 key pair, signed manifests, gzip
// files, and an update server that serves them over HTTPS.

#include "support/loopback_server.hpp"
#include "updater/manifest.hpp"

#include <boost/json/object.hpp>

#include <array>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace corvane::test {

struct SigningKey {
    updater::PublicKey public_key{};
    std::array<unsigned char, 64> secret_key{};
};

SigningKey make_signing_key();

// Sets the manifest's "sig" to the signature of its signed bytes.
void sign(boost::json::object& manifest, const SigningKey& key);

std::string sha256_hex(std::string_view data);

// The manifest entry of a file with this content.
boost::json::object file_entry(const std::string& path, std::string_view content);

// An update server: the manifest at "/latest-linux.json" and each file's gzip at
// "/files/<sha256>.gz". Any reply can be replaced by target.
class UpdateServer {
    // Before the server, so that they outlive the threads answering from them.
    std::mutex mutex_;
    std::map<std::string, Reply> replies_;

public:
    explicit UpdateServer(const TestCertificate& certificate);

    // Serves the content's gzip and returns its manifest entry.
    boost::json::object add_file(const std::string& path, std::string_view content);
    void serve_manifest(const boost::json::object& manifest);
    void serve(const std::string& target, Reply reply);

    // The update base address, ending with "/".
    std::string base_url() const { return http.url("/"); }

    LoopbackServer http;

private:
    Reply answer(const Received& request);
};

}  // namespace corvane::test
