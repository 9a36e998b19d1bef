#pragma once

// Extension packages for tests: signing keys, ZIP archives with any entry a test needs (also
// the hostile ones), CRX3 and CRX2 packages signed here, and real CRX3 packages made by
// Chromium's own packer.

#include <openssl/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::test {

class SigningKey {
public:
    // "rsa" (2048 bits) or "ec" (P-256).
    explicit SigningKey(std::string_view kind = "rsa");

    // DER SubjectPublicKeyInfo.
    std::string public_der() const;
    // The extension id this key gives.
    std::string extension_id() const;
    // The private key as PKCS#8 PEM, the form Chromium's packer takes.
    void write_pem(const std::filesystem::path& file) const;
    // Signs the bytes with SHA-256 (or SHA-1): PKCS#1 v1.5 for RSA, DER ECDSA for EC.
    std::string sign(std::string_view data, bool sha1 = false) const;

private:
    struct Free {
        void operator()(EVP_PKEY* key) const;
    };
    std::unique_ptr<EVP_PKEY, Free> key_;
};

// The key that signs the test extension, one per test program.
const SigningKey& developer_key();

struct ZipEntry {
    std::string name;
    std::string content;
    bool symlink = false;  // stored as a Unix link whose target is `content`
};

std::string make_zip(const std::vector<ZipEntry>& entries);

// A minimal extension whose manifest has the name `name`.
std::vector<ZipEntry> small_extension(const std::string& name = "Touch VPN");

// A CRX3 signed with `developer` (whose key gives the id) and any extra ECDSA keys. With
// `claimed_id` the header declares that id (16 bytes from its letters) instead.
std::string make_crx3(std::string_view zip, const SigningKey& developer,
                      const std::vector<const SigningKey*>& ecdsa = {},
                      const std::string& claimed_id = {});
// A CRX2 with the given version field.
std::string make_crx2(std::string_view zip, const SigningKey& key, unsigned version = 2);

// Packs the folder with Chromium (--pack-extension) and the key; gives the CRX bytes.
std::string chromium_pack(const std::filesystem::path& extension_folder, const SigningKey& key,
                          const std::filesystem::path& work_folder);

// The test extension of tests/fixtures/vpn-extension copied into `folder`, with its
// panel/behaviour.js replaced when `behaviour` is not empty.
void copy_test_extension(const std::filesystem::path& folder, const std::string& behaviour = {});

}  // namespace corvane::test
