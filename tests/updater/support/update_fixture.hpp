#pragma once

#include "support/release.hpp"
#include "support/temp_dir.hpp"
#include "updater/updater.hpp"

#include <gtest/gtest.h>

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace corvane::test {

namespace fs = std::filesystem;

// The text of what `action` throws, or "no error".
std::string error_text(const std::function<void()>& action);

// A packaged program's temporary install, an HTTPS update server trusted through the CA
// file, and a release key of the test's own.
class UpdateTest : public ::testing::Test {
protected:
    UpdateTest();

    // Installed as the running program, so a restart has something real to start.
    static constexpr const char* kProgram = "corvane-app";

    // The updater's configuration for this install, server and key.
    updater::Config config() const;

    // A signed manifest of `version` listing `files` (path, content), each served.
    boost::json::object publish(const std::string& version,
                                const std::vector<std::pair<std::string, std::string>>& files,
                                const std::string& notes = "");

    void install_file(const std::string& path, const std::string& content, mode_t mode = 0644);
    // The update's stand-in program, installed under kProgram with `mode`.
    void install_program(mode_t mode = 0755);
    std::string installed(const std::string& path) const;
    mode_t mode_of(const std::string& path) const;

    // Waits until the download has ended, ready or in error.
    static updater::UpdateState wait_until_settled(const updater::Updater& updater);
    // Checks, downloads and waits: the update is then staged.
    void stage(updater::Updater& updater);

    // The record the started program leaves in its working folder, once it is there.
    std::string wait_for_restart_record() const;

    // The test program that stands in for a new build.
    static fs::path child_program();

    TempDir install_;
    TempDir certificates_;
    SigningKey key_;
    TestCertificate certificate_;
    UpdateServer server_;
};

}  // namespace corvane::test
