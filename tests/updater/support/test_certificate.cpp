/*
 * Builds a P-256 key and an X.509 certificate signed with that same key, then writes both as PEM
 * files named after the host. The OpenSSL objects sit in owning pointers, so a failed check can
 * throw midway without leaking them. Subject, public key and extensions go in before signing,
 * because the signature covers them. The key must also be set before the extensions, since one of
 * them is computed from it.
 */
#include "support/test_certificate.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace corvane::test {
namespace {

// Makes a free function part of the pointer's type, so an owner needs no deleter object passed to
// it.
template <class T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Certificate = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Extension = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

// Issuer and subject in the context are the same certificate, as it signs itself. The "hash" value
// is worked out from the subject's public key through this context. X509_add_ext stores a copy, so
// the local extension is still freed here.
void add_extension(X509* certificate, int nid, const std::string& value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
    Extension extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str()));
    check(extension != nullptr, "extension");
    check(X509_add_ext(certificate, extension.get(), -1) == 1, "add extension");
}

void write_pem(const std::filesystem::path& path, const auto& write) {
    std::FILE* file = std::fopen(path.c_str(), "w");
    check(file != nullptr, "open");
    const bool ok = write(file) == 1;
    // Closed before the result is checked, so a failed write does not leave the handle open when
    // check throws.
    std::fclose(file);
    check(ok, "write");
}

}  // namespace

TestCertificate make_certificate(const std::filesystem::path& folder, const std::string& host) {
    Key key(EVP_EC_gen("P-256"));
    check(key != nullptr, "key");
    Certificate certificate(X509_new());
    check(certificate != nullptr, "certificate");
    // The version field counts from zero: 2 means version 3, the one that allows extensions.
    X509_set_version(certificate.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 1);
    // Offsets are in seconds from now: valid from an hour ago until a day ahead.
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 86400);
    X509_set_pubkey(certificate.get(), key.get());
    X509_NAME* name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(host.c_str()), -1, -1, 0);
    X509_set_issuer_name(certificate.get(), name);
    add_extension(certificate.get(), NID_basic_constraints, "critical,CA:TRUE");
    add_extension(certificate.get(), NID_key_usage, "critical,digitalSignature,keyCertSign");
    add_extension(certificate.get(), NID_subject_key_identifier, "hash");
    add_extension(certificate.get(), NID_subject_alt_name, "DNS:" + host);
    // X509_sign returns the signature's length, so success is any positive number, not 1.
    check(X509_sign(certificate.get(), key.get(), EVP_sha256()) > 0, "sign");

    TestCertificate files{folder / (host + ".crt"), folder / (host + ".key")};
    write_pem(files.certificate,
              [&](std::FILE* f) { return PEM_write_X509(f, certificate.get()); });
    write_pem(files.key, [&](std::FILE* f) {
        // No cipher and no password: the key is written unencrypted, and reading it asks for
        // nothing.
        return PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
    return files;
}

}  // namespace corvane::test
