/*
 * Hashes the bytes in one call to OpenSSL and writes each digest byte as two digits, high half
 * first, so 0x3A becomes "3a".
 */
#include "util/sha1.hpp"

#include <openssl/evp.h>

namespace corvane::util {

std::string sha1_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha1(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 15];
    }
    return hex;
}

}  // namespace corvane::util
