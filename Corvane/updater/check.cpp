/*
 * Fetches the update server's manifest, has its signature verified and compares its version with
 * the running one. check copies what the caller needs out of the manifest, then records it as
 * `latest` in the shared state or clears that entry. A run from source returns before any request
 * is made.
 */
#include "updater/check.hpp"

#include "updater/update_server.hpp"
#include "util/clock.hpp"
#include "version.hpp"

namespace corvane::updater {
namespace {

constexpr double kManifestTimeout = 10;
constexpr std::uint64_t kManifestMaxBytes = 4u << 20;

}  // namespace

UpdateManifest fetch_manifest(const Config& config, std::stop_token stop) {
    const auto now = static_cast<long long>(util::clock::now());
    const std::string url = config.update_url + config.manifest_name + "?t=" + std::to_string(now);
    const std::string text = util::http::fetch(
        update_request(url), update_options(kManifestTimeout, kManifestTimeout, kManifestMaxBytes),
        stop);
    return read_manifest(text, config.public_key);
}

UpdateCheckResult check(const Config& config, StateRecord& state, std::stop_token stop) {
    UpdateCheckResult result;
    result.current = std::string(paths::VERSION);
    if (!config.frozen) {
        state.update([](UpdateState& s) {
            s.latest.reset();
            s.message = "Bản chạy từ mã nguồn — không tự cập nhật";
            s.checked_at = util::clock::now();
        });
        result.dev = true;
        return result;
    }
    // Fetched before the state is touched, so a throw here leaves `latest` and `checked_at` as
    // they were.
    UpdateManifest manifest = fetch_manifest(config, stop);
    result.available = vtuple(boost::json::value(manifest.version)) >
                       vtuple(boost::json::value(std::string(paths::VERSION)));
    // Copied out first, because the update below may move the manifest away. The size adds up
    // every file of the build, not just those that differ on this machine.
    result.version = manifest.version;
    result.notes = manifest.notes;
    for (const auto& file : manifest.files)
        result.size += file.size;
    state.update([&](UpdateState& s) {
        if (result.available) {
            s.latest = std::move(manifest);
        } else {
            s.latest.reset();
        }
        s.checked_at = util::clock::now();
    });
    return result;
}

}  // namespace corvane::updater
