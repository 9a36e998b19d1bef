/*
 * Computes SHA-256 through OpenSSL's EVP interface, for bytes fed in pieces or for a whole file. A
 * Sha256 object is ready once constructed, takes its input through update calls and is finished by
 * a single hex call.
 */
#include "updater/digest.hpp"

#include "util/errors.hpp"

#include <openssl/evp.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace corvane::updater {

struct Sha256::Context {
    Context() : md(EVP_MD_CTX_new()) {
        if (md == nullptr || EVP_DigestInit_ex(md, EVP_sha256(), nullptr) != 1) {
            // The destructor does not run when a constructor throws, so the context is freed here;
            // freeing null does nothing.
            EVP_MD_CTX_free(md);
            throw std::runtime_error("SHA-256 is not available");
        }
    }
    ~Context() { EVP_MD_CTX_free(md); }
    EVP_MD_CTX* md;
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {}
Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) {
    EVP_DigestUpdate(context_->md, bytes.data(), bytes.size());
}

std::string Sha256::hex() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_->md, digest.data(), &length);
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        // Room for two digits and the terminating zero. The padding turns a byte of 10 into "0a",
        // so 32 bytes give 64 digits.
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", digest[i]);
        text += pair;
    }
    return text;
}

std::string sha256_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Error("Không đọc được file " + path.string());
    Sha256 digest;
    std::vector<char> piece(1 << 20);
    while (in) {
        in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
        // A short last read fails the stream, but gcount still reports its bytes: a file of 1 MiB
        // + 5 bytes feeds 1048576, then 5.
        digest.update(std::string_view(piece.data(), static_cast<std::size_t>(in.gcount())));
    }
    if (in.bad()) throw Error("Không đọc được file " + path.string());
    return digest.hex();
}

}  // namespace corvane::updater
