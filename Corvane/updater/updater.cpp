#include "updater/updater.hpp"

#include "updater/apply.hpp"
#include "updater/check.hpp"
#include "updater/download.hpp"
#include "util/errors.hpp"
#include "util/files.hpp"

namespace corvane::updater {
namespace {

// Creates and deletes a probe file: a permission test alone misses read-only mounts.
bool writable(const fs::path& folder) {
    try {
        const util::files::TempFile probe(folder, "");
        return true;
    } catch (const fs::filesystem_error&) {
        return false;
    }
}

}  // namespace

Updater::Updater(Config config) : config_(std::move(config)) {}

UpdateCheckResult Updater::check(std::stop_token stop) {
    return updater::check(config_, state_, stop);
}

void Updater::start_download() {
    std::lock_guard lock(start_lock_);
    const UpdateState current = state_.get();
    if (current.state == "checking" || current.state == "downloading") return;
    if (!current.latest) throw Error("Chưa có bản mới để tải");
    if (!writable(config_.base)) {
        throw Error(
            "Không ghi được vào thư mục app. Trên Mac: kéo app vào thư mục Applications rồi mở "
            "lại; trên Windows: đừng để app trong C:\\Program Files");
    }
    state_.update([](UpdateState& s) {
        s.state = "checking";
        s.progress = 0;
    });
    // The thread before (if any) has written its last state and is ending; replacing it
    // waits for that. Done under the lock so two starts never replace it at once.
    download_ = std::jthread([this, manifest = *current.latest](std::stop_token stop) {
        download(config_, state_, manifest, stop);
    });
}

void Updater::apply_and_restart() {
    updater::apply_and_restart(config_);
}

Updater& instance() {
    static Updater program_updater(process_config());
    return program_updater;
}

UpdateCheckResult check(std::stop_token stop) {
    return instance().check(stop);
}

void start_download() {
    instance().start_download();
}

void apply_and_restart() {
    instance().apply_and_restart();
}

UpdateState state() {
    return instance().state();
}

}  // namespace corvane::updater
