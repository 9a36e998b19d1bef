/*
 * Plays the publisher's part in update tests: it makes keys, signs manifests, describes files and
 * answers requests from a table of replies. Signing uses the updater's own canonical text, so both
 * sides agree on the signed bytes. Tests fill the table while server threads read it, so both go
 * through one mutex.
 */
#include "support/release.hpp"

#include "updater/digest.hpp"
#include "util/gzip.hpp"

#include <boost/json/serialize.hpp>

#include <sodium.h>

#include <stdexcept>

namespace corvane::test {

SigningKey make_signing_key() {
    // sodium_init returns 1 when the library is already initialised, so only a negative result is
    // a failure.
    if (sodium_init() < 0) throw std::runtime_error("libsodium");
    SigningKey key;
    crypto_sign_keypair(key.public_key.data(), key.secret_key.data());
    return key;
}

void sign(boost::json::object& manifest, const SigningKey& key) {
    // The canonical text omits "sig", so a manifest that is already signed can be signed again.
    const std::string message = updater::canonical(manifest);
    std::array<unsigned char, crypto_sign_BYTES> signature{};
    crypto_sign_detached(signature.data(), nullptr,
                         reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                         key.secret_key.data());
    std::string text(sodium_base64_ENCODED_LEN(signature.size(), sodium_base64_VARIANT_ORIGINAL),
                     '\0');
    sodium_bin2base64(text.data(), text.size(), signature.data(), signature.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    // The encoded length includes the terminating NUL: 64 bytes give 89, cut here to 88
    // characters.
    text.resize(text.find('\0'));
    manifest["sig"] = text;
}

std::string sha256_hex(std::string_view data) {
    updater::Sha256 digest;
    digest.update(data);
    return digest.hex();
}

boost::json::object file_entry(const std::string& path, std::string_view content) {
    return {{"path", path},
            {"sha256", sha256_hex(content)},
            {"size", content.size()},
            {"gz", util::gzip(content).size()}};
}

UpdateServer::UpdateServer(const TestCertificate& certificate) : http(certificate) {
    http.handle([this](const Received& request) { return answer(request); });
}

boost::json::object UpdateServer::add_file(const std::string& path, std::string_view content) {
    auto entry = file_entry(path, content);
    // The name is the hash of the uncompressed content, so two paths with equal content share one
    // reply.
    serve("/files/" + sha256_hex(content) + ".gz", Reply{200, {}, util::gzip(content)});
    return entry;
}

void UpdateServer::serve_manifest(const boost::json::object& manifest) {
    serve("/latest-linux.json",
          Reply{200, {{"Content-Type", "application/json"}}, boost::json::serialize(manifest)});
}

void UpdateServer::serve(const std::string& target, Reply reply) {
    std::lock_guard lock(mutex_);
    replies_[target] = std::move(reply);
}

Reply UpdateServer::answer(const Received& request) {
    // The query is ignored: "/latest-linux.json?t=1" finds "/latest-linux.json". Without a "?",
    // find gives npos and the whole target is kept.
    const std::string target = request.target.substr(0, request.target.find('?'));
    std::lock_guard lock(mutex_);
    const auto found = replies_.find(target);
    // The reply is copied while the lock is held, so replacing it later does not disturb an answer
    // on its way out.
    return found != replies_.end() ? found->second : Reply{404};
}

}  // namespace corvane::test
