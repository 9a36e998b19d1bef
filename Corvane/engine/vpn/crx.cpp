/*
 * Checks a signed browser-extension package held in memory and gives back its archive with the
 * developer's public key. The entry point tests the magic, reads the version and passes the whole
 * package to one of two checks, which cut it into length-checked views, compare the extension id
 * and then verify signatures with OpenSSL. Version 3 headers go through a small protocol-buffer
 * reader first. Refusals are raised as Error. The archive is a view into the caller's buffer,
 * which must outlive the result, while the key is copied.
 */
#include "engine/vpn/crx.hpp"

#include "engine/vpn/vpn.hpp"
#include "util/errors.hpp"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <vector>

namespace corvane::engine::vpn {
namespace {

constexpr std::string_view kMagic = "Cr24";
// The explicit length keeps the closing zero byte, which is part of the signed message: 15
// characters plus the zero make 16. Built from the literal alone, the view would stop before it
// and no version 3 signature would verify.
constexpr std::string_view kSignedDataPrefix{"CRX3 SignedData\0", 16};
constexpr std::size_t kIdBytes = 16;

const char* const kTruncated = "Gói tiện ích bị cắt cụt";
const char* const kBadHeader = "Phần đầu gói tiện ích bị hỏng";
const char* const kBadSignature = "Chữ ký của gói tiện ích không hợp lệ";
const char* const kNoDeveloperProof = "Gói tiện ích thiếu chữ ký của nhà phát triển";

// Least significant byte first: 10 02 00 00 (hex) gives 0x210, or 528. There is no bounds check
// here, so callers pass a slice already known to hold four bytes.
std::uint32_t le32(std::string_view data, std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i)
        value |= std::uint32_t(static_cast<unsigned char>(data[at + i])) << (8 * i);
    return value;
}

std::string le32_bytes(std::size_t value) {
    std::string out(4, '\0');
    for (std::size_t i = 0; i < 4; ++i)
        out[i] = static_cast<char>((value >> (8 * i)) & 0xff);
    return out;
}

// `count` bytes at `at`, refused when they reach past the end.
std::string_view slice(std::string_view data, std::uint64_t at, std::uint64_t count) {
    // The order of the tests matters: once `at` is within the data, the subtraction cannot wrap,
    // whereas `at + count` could. With 20 bytes and `at` 16, a count of 4 passes and 5 is refused.
    if (at > data.size() || count > data.size() - at) throw Error(kTruncated);
    return data.substr(at, count);
}

std::string sha256(std::string_view data) {
    std::string digest(32, '\0');
    unsigned int size = 0;
    if (EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(digest.data()), &size,
                   EVP_sha256(), nullptr) != 1) {
        throw Error(kBadSignature);
    }
    return digest;
}

std::string id_letters(std::string_view id_bytes) {
    std::string id;
    for (const char byte : id_bytes) {
        const auto value = static_cast<unsigned char>(byte);
        // High half first, so 0x18 becomes "bi" and 16 bytes become 32 letters.
        id += static_cast<char>('a' + (value >> 4));
        id += static_cast<char>('a' + (value & 0x0f));
    }
    return id;
}

// Protocol-buffer wire format, only as far as the CRX header needs it: varints and
// length-delimited fields are read, fixed-size ones skipped, groups refused.
class ProtoReader {
public:
    struct Field {
        std::uint64_t number = 0;
        std::uint64_t wire_type = 0;
        std::string_view bytes;  // the content of a length-delimited field
    };

    explicit ProtoReader(std::string_view data) : data_(data) {}

    // The next field, or none at the end of the message.
    std::optional<Field> next() {
        // Only an end exactly between two fields is a normal end; data that stops inside a field
        // raises an error.
        if (at_ == data_.size()) return std::nullopt;
        const std::uint64_t key = varint();
        // The low three bits are the wire type and the rest is the field number: a key of 80002
        // means field 10000, wire type 2.
        Field field{key >> 3, key & 7, {}};
        if (field.number == 0) throw Error(kBadHeader);
        switch (field.wire_type) {
            case 0:
                // The value is dropped, but it must be read to move on to the next field.
                varint();
                break;
            case 1:
                skip(8);
                break;
            case 2: {
                const std::uint64_t length = varint();
                if (length > data_.size() - at_) throw Error(kBadHeader);
                field.bytes = data_.substr(at_, length);
                at_ += length;
                break;
            }
            case 5:
                skip(4);
                break;
            default:
                throw Error(kBadHeader);
        }
        return field;
    }

private:
    std::uint64_t varint() {
        std::uint64_t value = 0;
        // Seven bits per byte, lowest group first: 82 F1 04 gives 2 + 113 * 128 + 4 * 16384 =
        // 80002. At most ten bytes are read; a tenth that still has its continuation bit set is
        // refused.
        for (int shift = 0; shift < 64; shift += 7) {
            if (at_ == data_.size()) throw Error(kBadHeader);
            const auto byte = static_cast<unsigned char>(data_[at_++]);
            value |= std::uint64_t(byte & 0x7f) << shift;
            if (!(byte & 0x80)) return value;
        }
        throw Error(kBadHeader);
    }

    void skip(std::size_t count) {
        if (count > data_.size() - at_) throw Error(kBadHeader);
        at_ += count;
    }

    std::string_view data_;
    // Never passes data_.size(), which keeps the subtractions in the length checks from wrapping.
    std::size_t at_ = 0;
};

// A field that is not length-delimited where one is expected makes the header unreadable.
std::string_view bytes_of(const ProtoReader::Field& field) {
    if (field.wire_type != 2) throw Error(kBadHeader);
    return field.bytes;
}

// The views point into the package, so a proof must not outlive it.
struct Proof {
    std::string_view public_key;
    std::string_view signature;
    int key_type;  // EVP_PKEY_RSA or EVP_PKEY_EC
};

struct Crx3Header {
    std::vector<Proof> proofs;
    std::string_view signed_header_data;
};

// CrxFileHeader: sha256_with_rsa = 2, sha256_with_ecdsa = 3, signed_header_data = 10000.
Crx3Header read_crx3_header(std::string_view header) {
    Crx3Header read;
    ProtoReader reader(header);
    // Unknown fields are passed over. Proofs add up, while a repeated signed_header_data replaces
    // the earlier one.
    while (const auto field = reader.next()) {
        if (field->number == 2 || field->number == 3) {
            Proof proof{{}, {}, field->number == 2 ? EVP_PKEY_RSA : EVP_PKEY_EC};
            ProtoReader inner(bytes_of(*field));
            while (const auto part = inner.next()) {
                if (part->number == 1) proof.public_key = bytes_of(*part);
                if (part->number == 2) proof.signature = bytes_of(*part);
            }
            read.proofs.push_back(proof);
        } else if (field->number == 10000) {
            read.signed_header_data = bytes_of(*field);
        }
    }
    return read;
}

// SignedData: crx_id = 1, 16 bytes.
std::string_view crx_id_of(std::string_view signed_header_data) {
    std::string_view crx_id;
    ProtoReader reader(signed_header_data);
    while (const auto field = reader.next()) {
        if (field->number == 1) crx_id = bytes_of(*field);
    }
    // Also catches a missing id, since the view then stays empty.
    if (crx_id.size() != kIdBytes) throw Error(kBadHeader);
    return crx_id;
}

struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct DigestFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// Whether `signature` over the concatenated `parts` verifies with the DER public key, which
// must be whole and of `key_type`.
bool verifies(std::string_view public_key, int key_type, const EVP_MD* digest,
              std::initializer_list<std::string_view> parts, std::string_view signature) {
    const auto* begin = reinterpret_cast<const unsigned char*>(public_key.data());
    // d2i_PUBKEY moves this pointer past what it parsed, so comparing it with the end reveals
    // trailing bytes. They matter because the extension id is a hash of the whole key field.
    const auto* cursor = begin;
    std::unique_ptr<EVP_PKEY, KeyFree> key(
        d2i_PUBKEY(nullptr, &cursor, static_cast<long>(public_key.size())));
    if (!key || cursor != begin + public_key.size() || EVP_PKEY_get_base_id(key.get()) != key_type)
        return false;
    std::unique_ptr<EVP_MD_CTX, DigestFree> context(EVP_MD_CTX_new());
    if (!context || EVP_DigestVerifyInit(context.get(), nullptr, digest, nullptr, key.get()) != 1)
        return false;
    for (const auto part : parts) {
        if (EVP_DigestVerifyUpdate(context.get(), part.data(), part.size()) != 1) return false;
    }
    // A mismatch gives 0 and other failures may give a negative value, so only 1 counts as
    // success.
    return EVP_DigestVerifyFinal(context.get(),
                                 reinterpret_cast<const unsigned char*>(signature.data()),
                                 signature.size()) == 1;
}

void require_id(std::string_view id, std::string_view expected_id) {
    if (id != expected_id)
        throw Error("Gói tiện ích không phải Touch VPN (mã " + std::string(id) + ")");
}

// Version 3: every proof must verify over the signed data, and one of them must come from
// the key that the declared id belongs to.
VerifiedPackage verify_crx3(std::string_view crx, std::string_view expected_id) {
    const std::uint32_t header_size = le32(slice(crx, 8, 4), 0);
    const auto header = read_crx3_header(slice(crx, 12, header_size));
    // The slice above has proven that the header fits, so this start is within the data. A header
    // of 500 bytes puts the archive at 512.
    const std::string_view archive = crx.substr(12 + std::size_t{header_size});
    const std::string_view crx_id = crx_id_of(header.signed_header_data);
    // At this point the id is only what the header claims; the loop below ties it to a signing
    // key.
    require_id(id_letters(crx_id), expected_id);

    // The signed message is the prefix, this length, the header data and the archive, in that
    // order. The length fixes where the header data ends and the archive begins.
    const std::string signed_size = le32_bytes(header.signed_header_data.size());
    std::string_view developer_key;
    for (const auto& proof : header.proofs) {
        if (!verifies(proof.public_key, proof.key_type, EVP_sha256(),
                      {kSignedDataPrefix, signed_size, header.signed_header_data, archive},
                      proof.signature)) {
            throw Error(kBadSignature);
        }
        // Proofs from other keys must verify too, but they do not identify the developer.
        if (sha256(proof.public_key).substr(0, kIdBytes) == crx_id)
            developer_key = proof.public_key;
    }
    // A header without proofs also ends here, as the loop never ran.
    if (developer_key.empty()) throw Error(kNoDeveloperProof);
    return {archive, std::string(developer_key)};
}

// Version 2: one RSA key and its SHA-1 signature over the archive.
VerifiedPackage verify_crx2(std::string_view crx, std::string_view expected_id) {
    // Held in 64 bits so that the sums of two 32-bit sizes below cannot wrap. A key of 294 bytes
    // and a signature of 256 put the signature at 310 and the archive at 566.
    const std::uint64_t key_size = le32(slice(crx, 8, 4), 0);
    const std::uint64_t signature_size = le32(slice(crx, 12, 4), 0);
    const std::string_view key = slice(crx, 16, key_size);
    const std::string_view signature = slice(crx, 16 + key_size, signature_size);
    const std::string_view archive = crx.substr(16 + key_size + signature_size);
    // The id is computed from the key itself, which binds the key to the expected extension; the
    // signature covers the archive alone.
    require_id(extension_id_of(key), expected_id);
    if (!verifies(key, EVP_PKEY_RSA, EVP_sha1(), {archive}, signature)) throw Error(kBadSignature);
    return {archive, std::string(key)};
}

}  // namespace

std::string extension_id_of(std::string_view public_key) {
    return id_letters(sha256(public_key).substr(0, kIdBytes));
}

VerifiedPackage verify_package(std::string_view crx, std::string_view expected_id) {
    // substr shortens itself to the data, so an empty or very short download gets this message and
    // not the truncation one.
    if (crx.substr(0, kMagic.size()) != kMagic) throw Error(std::string(NOT_AN_EXTENSION));
    const std::uint32_t version = le32(slice(crx, 4, 4), 0);
    return version == 3 ? verify_crx3(crx, expected_id) : verify_crx2(crx, expected_id);
}

}  // namespace corvane::engine::vpn
