/*
 * Builds the packages the tests feed to the unpacker, from raw bytes up. make_zip writes an
 * archive in memory, and make_crx3 or make_crx2 puts a signed header before it using SigningKey
 * and the small byte encoders; chromium_pack instead runs the real packer on a folder. Entry
 * names, claimed ids and version fields go in as given, since tests need packages that break the
 * rules. A failed library call throws through check, so a test stops there instead of using a
 * half-made package.
 */
#include "support/packages.hpp"

#include "engine/vpn/crx.hpp"
#include "platform/process.hpp"
#include "support/temp_dir.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <zip.h>

#include <cstdio>
#include <stdexcept>

namespace corvane::test {
namespace {

namespace fs = std::filesystem;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test package: ") + what);
}

// Low byte first: 294 is 0x126 and becomes 26 01 00 00. Bits above the lowest 32 are dropped.
std::string le32(std::size_t value) {
    std::string out(4, '\0');
    for (std::size_t i = 0; i < 4; ++i)
        out[i] = static_cast<char>((value >> (8 * i)) & 0xff);
    return out;
}

// Seven bits to a byte, lowest first, with the top bit set while more follow: 300 becomes AC 02.
// Zero still gives one byte.
std::string varint(std::uint64_t value) {
    std::string out;
    while (value >= 0x80) {
        out += static_cast<char>((value & 0x7f) | 0x80);
        value >>= 7;
    }
    out += static_cast<char>(value);
    return out;
}

// One length-delimited protocol-buffer field.
std::string proto_bytes(std::uint64_t number, std::string_view bytes) {
    // Wire type 2 marks length-delimited data, so field 1 starts with 0x0A and field 2 with 0x12.
    return varint(number << 3 | 2) + varint(bytes.size()) + std::string(bytes);
}

// The 16 id bytes that a..p letters stand for.
std::string id_bytes(const std::string& id) {
    // Two letters make one byte: ab is 0x01 and pa is 0xF0, so 32 letters give 16 bytes.
    std::string bytes;
    for (std::size_t i = 0; i + 1 < id.size(); i += 2)
        bytes += static_cast<char>((id[i] - 'a') << 4 | (id[i + 1] - 'a'));
    return bytes;
}

}  // namespace

void SigningKey::Free::operator()(EVP_PKEY* key) const {
    EVP_PKEY_free(key);
}

SigningKey::SigningKey(std::string_view kind)
    : key_(kind == "ec" ? EVP_EC_gen("P-256") : EVP_RSA_gen(2048)) {
    check(key_ != nullptr, "key");
}

std::string SigningKey::public_der() const {
    unsigned char* der = nullptr;
    // Given a null pointer, i2d_PUBKEY allocates the buffer itself; it must be copied out before
    // OPENSSL_free.
    const int size = i2d_PUBKEY(key_.get(), &der);
    check(size > 0, "public key");
    std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(size));
    OPENSSL_free(der);
    return out;
}

std::string SigningKey::extension_id() const {
    return engine::vpn::extension_id_of(public_der());
}

void SigningKey::write_pem(const fs::path& file) const {
    std::FILE* out = std::fopen(file.c_str(), "w");
    check(out != nullptr, "open pem");
    const bool ok =
        PEM_write_PrivateKey(out, key_.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
    std::fclose(out);
    check(ok, "write pem");
}

std::string SigningKey::sign(std::string_view data, bool sha1) const {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    check(context != nullptr, "context");
    std::size_t size = 0;
    // The first EVP_DigestSign call, without a buffer, only asks for the largest size; the second
    // signs and sets the real one. An ECDSA signature can come out shorter, hence the final
    // resize.
    bool ok = EVP_DigestSignInit(context, nullptr, sha1 ? EVP_sha1() : EVP_sha256(), nullptr,
                                 key_.get()) == 1 &&
              EVP_DigestSign(context, nullptr, &size,
                             reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
    std::string signature(size, '\0');
    ok =
        ok && EVP_DigestSign(context, reinterpret_cast<unsigned char*>(signature.data()), &size,
                             reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
    EVP_MD_CTX_free(context);
    check(ok, "sign");
    signature.resize(size);
    return signature;
}

const SigningKey& developer_key() {
    static const SigningKey key;
    return key;
}

std::string make_zip(const std::vector<ZipEntry>& entries) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
    check(buffer != nullptr, "zip buffer");
    // The archive takes over one reference and zip_close gives it up; this second one keeps the
    // finished bytes readable afterwards.
    zip_source_keep(buffer);
    zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
    check(archive != nullptr, "zip open");
    for (const auto& entry : entries) {
        // The final 0 leaves the content with the caller, so entries must stay alive until
        // zip_close, which reads the bytes.
        zip_source_t* content =
            zip_source_buffer(archive, entry.content.data(), entry.content.size(), 0);
        check(content != nullptr, "zip entry source");
        const zip_int64_t index = zip_file_add(archive, entry.name.c_str(), content, 0);
        check(index >= 0, "zip entry");
        // The Unix mode goes in the upper 16 bits of the attributes: a plain file's 0100644 is
        // 0x81A4 and is stored as 0x81A40000.
        const mode_t mode = entry.symlink ? (S_IFLNK | 0777) : (S_IFREG | 0644);
        check(zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0,
                                               ZIP_OPSYS_UNIX, zip_uint32_t(mode) << 16) == 0,
              "zip attributes");
    }
    check(zip_close(archive) == 0, "zip close");

    check(zip_source_open(buffer) == 0, "zip reopen");
    zip_stat_t stat;
    check(zip_source_stat(buffer, &stat) == 0, "zip stat");
    std::string bytes(stat.size, '\0');
    check(zip_source_read(buffer, bytes.data(), stat.size) == zip_int64_t(stat.size), "zip read");
    zip_source_close(buffer);
    zip_source_free(buffer);
    return bytes;
}

std::vector<ZipEntry> small_extension(const std::string& name) {
    return {{"manifest.json",
             R"({"manifest_version": 3, "name": ")" + name + R"(", "version": "1.0"})"},
            {"panel/index.html", "<div id=\"ConnectionButton\"></div>"}};
}

std::string make_crx3(std::string_view zip, const SigningKey& developer,
                      const std::vector<const SigningKey*>& ecdsa, const std::string& claimed_id) {
    const std::string id = claimed_id.empty() ? developer.extension_id() : claimed_id;
    const std::string signed_header_data = proto_bytes(1, id_bytes(id));
    // The signatures cover this label with its closing zero, 16 bytes in all, then the length and
    // bytes of the signed header data, then the archive. The same header data must go into field
    // 10000 below, or a reader would put together different bytes and the signatures would fail.
    const std::string signed_data = std::string("CRX3 SignedData\0", 16) +
                                    le32(signed_header_data.size()) + signed_header_data +
                                    std::string(zip);
    auto proof = [&](const SigningKey& key) {
        return proto_bytes(1, key.public_der()) + proto_bytes(2, key.sign(signed_data));
    };
    std::string header = proto_bytes(2, proof(developer));
    // Key kinds are not checked here, which lets a test put an RSA key in an ECDSA proof.
    for (const auto* key : ecdsa)
        header += proto_bytes(3, proof(*key));
    header += proto_bytes(10000, signed_header_data);
    return "Cr24" + le32(3) + le32(header.size()) + header + std::string(zip);
}

std::string make_crx2(std::string_view zip, const SigningKey& key, unsigned version) {
    const std::string public_key = key.public_der();
    // Version 2 signs the archive alone, with SHA-1, so the version field can vary without
    // affecting the signature.
    const std::string signature = key.sign(zip, true);
    return "Cr24" + le32(version) + le32(public_key.size()) + le32(signature.size()) + public_key +
           signature + std::string(zip);
}

std::string chromium_pack(const fs::path& extension_folder, const SigningKey& key,
                          const fs::path& work_folder) {
    const fs::path pem = work_folder / "key.pem";
    key.write_pem(pem);
    // Chromium writes the package beside the folder, under its name plus .crx. An old one is
    // removed first, since the file's presence is the sign of success further down.
    fs::path crx = extension_folder;
    crx += ".crx";
    fs::remove(crx);
    const auto finished = platform::run(
        {{"/usr/lib/chromium/chromium", "--no-sandbox", "--headless",
          "--user-data-dir=" + (work_folder / "packer-profile").string(),
          "--pack-extension=" + extension_folder.string(), "--pack-extension-key=" + pem.string()}},
        std::chrono::seconds(60));
    if (!fs::exists(crx)) throw std::runtime_error("chromium did not pack: " + finished.err);
    return read_file(crx);
}

void copy_test_extension(const fs::path& folder, const std::string& behaviour) {
    // The copy comes first: without an overwrite option it would fail on a behaviour.js already
    // there.
    fs::copy(fs::path(CORVANE_SOURCE_ROOT) / "tests" / "fixtures" / "vpn-extension", folder,
             fs::copy_options::recursive);
    if (!behaviour.empty()) write_file(folder / "panel" / "behaviour.js", behaviour);
}

}  // namespace corvane::test
