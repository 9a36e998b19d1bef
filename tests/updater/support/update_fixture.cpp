/*
 * Gives updater tests a temporary install, an HTTPS update server and a signing key, and drives an
 * update through them. A test publishes a signed manifest with its files, builds an updater from
 * config(), then stages the update and looks at the install folder. Work that happens elsewhere,
 * in the download or in the restarted program, is followed by polling with a common time limit.
 */
#include "support/update_fixture.hpp"

#include "paths.hpp"
#include "util/http_client.hpp"

#include <sys/stat.h>

#include <chrono>
#include <thread>

namespace corvane::test {
namespace {

// Only a failing wait takes this long; a passing one ends at the first poll that succeeds.
constexpr auto kPatience = std::chrono::seconds(60);

template <class Done>
bool wait_until(Done done) {
    // A steady clock keeps the limit right when the system time is changed. The condition is
    // tested before the limit, so one that already holds succeeds without sleeping.
    const auto give_up = std::chrono::steady_clock::now() + kPatience;
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Runs while the fixture's members are being initialised, so the client trusts the certificate
// before the server that uses it exists.
TestCertificate trusted_certificate(const fs::path& folder) {
    auto certificate = make_certificate(folder, "localhost");
    util::http::set_ca_file(certificate.certificate);
    return certificate;
}

}  // namespace

// Only exceptions derived from std::exception become text; others pass through to the caller.
std::string error_text(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "no error";
}

// Members are initialised in the order the class declares them: the folders come first, then the
// certificate written into one of them, then the server that needs the certificate.
UpdateTest::UpdateTest()
    : key_(make_signing_key()),
      certificate_(trusted_certificate(certificates_.path())),
      server_(certificate_) {
    paths::Inputs inputs;
    inputs.frozen = true;
    inputs.base = install_.path();
    paths::load(inputs);
}

updater::Config UpdateTest::config() const {
    updater::Config config = updater::process_config();
    config.update_url = server_.base_url();
    config.public_key = key_.public_key;
    config.executable = install_.path() / kProgram;
    return config;
}

boost::json::object UpdateTest::publish(
    const std::string& version, const std::vector<std::pair<std::string, std::string>>& files,
    const std::string& notes) {
    boost::json::array entries;
    for (const auto& [path, content] : files)
        entries.push_back(server_.add_file(path, content));
    boost::json::object manifest{{"version", version}, {"notes", notes}, {"files", entries}};
    // Signed once its fields are complete and served only after that, so the object returned to
    // the test is the one the server was given.
    sign(manifest, key_);
    server_.serve_manifest(manifest);
    return manifest;
}

void UpdateTest::install_file(const std::string& path, const std::string& content, mode_t mode) {
    const fs::path file = install_.path() / path;
    write_file(file, content);
    // Replaces the whole mode, so the result does not depend on the umask in force when the file
    // was created.
    fs::permissions(file, static_cast<fs::perms>(mode));
}

void UpdateTest::install_program(mode_t mode) {
    install_file(kProgram, read_file(child_program()), mode);
}

std::string UpdateTest::installed(const std::string& path) const {
    return read_file(install_.path() / path);
}

mode_t UpdateTest::mode_of(const std::string& path) const {
    struct stat status {};
    // lstat describes a link itself, not its target. A path that cannot be examined gives 0; the
    // mask below keeps the permission, set-id and sticky bits.
    if (::lstat((install_.path() / path).c_str(), &status) != 0) return 0;
    return status.st_mode & 07777;
}

updater::UpdateState UpdateTest::wait_until_settled(const updater::Updater& updater) {
    updater::UpdateState state;
    const bool settled = wait_until([&] {
        // Written through the capture, so after a timeout the caller still gets the last state
        // seen.
        state = updater.state();
        return state.state == "ready" || state.state == "error";
    });
    EXPECT_TRUE(settled) << "the download did not end";
    return state;
}

// A failed ASSERT leaves only this helper, not the test that called it.
void UpdateTest::stage(updater::Updater& updater) {
    ASSERT_TRUE(updater.check().available);
    updater.start_download();
    const auto state = wait_until_settled(updater);
    ASSERT_EQ(state.state, "ready") << state.message;
}

std::string UpdateTest::wait_for_restart_record() const {
    const fs::path record = install_.path() / "after-update.txt";
    // The child writes under another name and renames at the end, so once the record exists it is
    // complete. After a timeout the result is an empty string.
    EXPECT_TRUE(wait_until([&] { return fs::exists(record); })) << "the new program did not start";
    return fs::exists(record) ? read_file(record) : "";
}

fs::path UpdateTest::child_program() {
    return CORVANE_UPDATE_CHILD;
}

}  // namespace corvane::test
