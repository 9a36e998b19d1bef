#pragma once

// Browser-extension packages (CRX): the header of version 3 (protocol-buffer proofs) and of
// version 2 (one key, one signature), and the checks that make a package trustworthy.

#include <string>
#include <string_view>

namespace corvane::engine::vpn {

// The extension id that a public key (DER SubjectPublicKeyInfo) gives: the first 16 bytes of
// its SHA-256 digest, each hexadecimal digit written as a letter from a to p.
std::string extension_id_of(std::string_view public_key);

struct VerifiedPackage {
    // The ZIP archive, exactly the bytes that the signatures cover (a view into the package).
    std::string_view archive;
    // The developer's public key (DER), the one the extension id comes from.
    std::string developer_key;
};

// Checks the package whole before anything of it is used: magic, every length against the
// end of the data, every signature of the header over the signed data, and an id, proven by
// a signing key, equal to `expected_id`. A version field of 3 selects the version 3 layout,
// any other the version 2 one. Raises corvane::Error saying why it refused.
VerifiedPackage verify_package(std::string_view crx, std::string_view expected_id);

}  // namespace corvane::engine::vpn
