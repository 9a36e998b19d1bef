#pragma once

#include <filesystem>
#include <string>

namespace corvane::test {

// A self-signed certificate for one host name, also marked as a CA so that a client can
// trust it directly as its root. Files are PEM.
struct TestCertificate {
    std::filesystem::path certificate;
    std::filesystem::path key;
};

// Makes a fresh P-256 key and certificate for `host` in `folder`.
TestCertificate make_certificate(const std::filesystem::path& folder, const std::string& host);

}  // namespace corvane::test
