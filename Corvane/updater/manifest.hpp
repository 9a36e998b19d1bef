#pragma once

// The signed update manifest: version order, the signed bytes, the signature and the checks
// every manifest passes before anything of it is used.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::updater {

using PublicKey = std::array<unsigned char, 32>;

// One entry of the manifest's `files`.
struct ManifestFile {
    std::string path;    // as the manifest writes it
    std::string sha256;  // 64 lower-case hexadecimal digits
    std::uint64_t size = 0;
    std::uint64_t gz = 0;
};

// A manifest whose signature verified and whose entries passed every check.
struct UpdateManifest {
    boost::json::object raw;  // every key as served: the signature covers them all
    std::string version;
    std::string notes;
    std::vector<ManifestFile> files;
};

// The version as numbers compared element by element; (0) for anything that is not a dotted
// list of whole numbers (blanks and a sign allowed around each).
std::vector<std::int64_t> vtuple(const boost::json::value& version);

// The signed bytes: every key except the top-level "sig", keys sorted, no blanks, non-ASCII
// kept as UTF-8.
std::string canonical(const boost::json::object& manifest);

// The 32-byte key from its 44-character base64 text; throws std::invalid_argument.
PublicKey decode_public_key(std::string_view base64);

// Whether "sig" is a valid Ed25519 signature of canonical(manifest) under `key`.
bool signature_valid(const boost::json::object& manifest, const PublicKey& key);

// Whether a manifest path may be installed: relative, inside the application folder and
// outside its data and output folders.
bool path_allowed(std::string_view path);

// The manifest path as a relative file system path ("." and empty pieces dropped).
std::filesystem::path relative_path(std::string_view path);

// Parses the served text and accepts it only when it is signed by `key` and every entry is
// complete and allowed; throws corvane::Error with the text for the user otherwise.
UpdateManifest read_manifest(std::string_view text, const PublicKey& key);
UpdateManifest read_manifest(const boost::json::value& parsed, const PublicKey& key);

}  // namespace corvane::updater
