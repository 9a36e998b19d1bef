/*
 * Takes the desktop's place in a test: calls are appended to one list under a mutex and nothing is
 * opened, so a test can compare what was asked for, in order.
 */
#pragma once

#include "platform/desktop.hpp"

#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace corvane::test {

// The desktop's calls as they were made: ("show", path), ("folder", path), ("url", text).
class RecordingDesktop final : public platform::Desktop {
public:
    void show_file(const std::filesystem::path& file) override { add("show", file.string()); }
    void open_folder(const std::filesystem::path& folder) override {
        add("folder", folder.string());
    }
    void open_url(const std::string& url) override { add("url", url); }

    std::vector<std::pair<std::string, std::string>> calls() const {
        // The copy is made under the lock, so reading it cannot race with a call recorded
        // meanwhile.
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    void add(std::string what, std::string path) {
        std::lock_guard lock(mutex_);
        calls_.emplace_back(std::move(what), std::move(path));
    }
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, std::string>> calls_;
};

}  // namespace corvane::test
