/*
 * Takes the lock file in the data folder, once or with retries, and words the refusal.
 */
#include "launcher/single_instance.hpp"

#include "launcher/local_port.hpp"
#include "paths.hpp"

namespace corvane::launcher {

std::optional<platform::FileLock> lock_data_folder(const std::filesystem::path& data) {
    return platform::FileLock::try_take(data / "instance.lock");
}

std::optional<platform::FileLock> wait_for_data_folder(const std::filesystem::path& data) {
    std::optional<platform::FileLock> lock;
    // The assignment inside the test keeps the lock from the try that succeeds; if none does,
    // `lock` ends up empty.
    check_until([&] { return (lock = lock_data_folder(data)).has_value(); }, AFTER_UPDATE_CHECKS);
    return lock;
}

std::string data_folder_taken(const std::filesystem::path& data) {
    return std::string(paths::APP_NAME)
        .append(" đang chạy rồi với thư mục dữ liệu này (")
        .append(data.string())
        .append(").\n");
}

}  // namespace corvane::launcher
