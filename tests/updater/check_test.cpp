/*
 * Asks a local test server for the signed update manifest and checks what the Updater concludes
 * and remembers. Each test publishes a manifest, calls check() and then compares the returned
 * result, the stored state and the requests the server saw. A finding stays in state().latest
 * until another replaces it, so a refused manifest must not disturb it. The last tests cover how
 * the configuration is assembled and how the manifest address is formed from it.
 */
#include "updater/check.hpp"

#include "paths.hpp"
#include "support/update_fixture.hpp"
#include "util/http_client.hpp"

#include <boost/json/serialize.hpp>

#include <cstdlib>

namespace corvane::updater {
namespace {

using test::UpdateTest;

class Check : public UpdateTest {
protected:
    static std::string check_failure(Updater& updater) {
        return test::error_text([&] { updater.check(); });
    }
};

TEST_F(Check, FindsTheNewerVersionAndKeepsItsManifest) {
    Updater updater(config());
    const auto manifest =
        publish("0.3.23", {{kProgram, "new program"}, {"lib/a.so", "abc"}}, "Bản mới");
    const auto result = updater.check();
    EXPECT_TRUE(result.available);
    EXPECT_EQ(result.current, "0.3.22");
    EXPECT_EQ(result.version, "0.3.23");
    EXPECT_EQ(result.notes, "Bản mới");
    // The size adds up the unpacked contents: "new program" has 11 bytes and "abc" has 3, giving
    // 14.
    EXPECT_EQ(result.size, 11u + 3u);
    EXPECT_EQ(
        boost::json::serialize(result.to_json()),
        R"({"available":true,"current":"0.3.22","version":"0.3.23","notes":"Bản mới","size":14})");

    const auto state = updater.state();
    ASSERT_TRUE(state.latest);
    // The manifest is kept exactly as it was served.
    EXPECT_EQ(state.latest->raw, manifest);
    EXPECT_EQ(state.state, "idle");
    EXPECT_GT(state.checked_at, 0);
    const auto shown = state.to_json();
    std::vector<std::string> keys;
    for (const auto& member : shown)
        keys.emplace_back(member.key());
    // Comparing a vector also fixes the order of the members, not just their presence.
    EXPECT_EQ(keys,
              (std::vector<std::string>{"state", "progress", "message", "latest", "checked_at"}));
    EXPECT_EQ(shown.at("latest"), manifest);

    const auto requests = server_.http.requests();
    ASSERT_EQ(requests.size(), 1u);
    // Only the beginning is compared, because the value after t= is not fixed.
    EXPECT_EQ(requests[0].target.rfind("/latest-linux.json?t=", 0), 0u) << requests[0].target;
    EXPECT_EQ(requests[0].header("User-Agent"), "PivraVideoZelbar/0.3.22");
    EXPECT_EQ(requests[0].header("Cache-Control"), "no-cache");
}

TEST_F(Check, TheSameVersionIsNotNewer) {
    Updater updater(config());
    publish("0.3.22", {{kProgram, "same"}});
    const auto result = updater.check();
    EXPECT_FALSE(result.available);
    // An equal version leaves no finding behind, so a download could not start from it.
    EXPECT_FALSE(updater.state().latest);
}

TEST_F(Check, RefusedManifestsLeaveTheLastFindingInPlace) {
    Updater updater(config());
    publish("0.3.23", {{kProgram, "new"}});
    ASSERT_TRUE(updater.check().available);

    auto tampered = publish("0.3.24", {{kProgram, "newer"}}, "Ghi chú");
    // The notes change after signing, so the signature no longer covers what is served.
    tampered["notes"] = "Ghi chú đã sửa";
    server_.serve_manifest(tampered);
    EXPECT_EQ(check_failure(updater), "Bản cập nhật trên máy chủ không có chữ ký hợp lệ — bỏ qua");

    // This manifest is signed correctly, so the refusal comes from the path check and not from the
    // signature.
    publish("0.3.24", {{"lib/../../escape.so", "x"}});
    EXPECT_EQ(check_failure(updater), "Đường dẫn lạ trong bản cập nhật: lib/../../escape.so");

    auto incomplete = publish("0.3.24", {{kProgram, "newer"}});
    incomplete["files"].as_array()[0].as_object().erase("size");
    // Signing again after removing the size keeps the signature valid, so the check gets as far as
    // the missing field.
    test::sign(incomplete, key_);
    server_.serve_manifest(incomplete);
    EXPECT_EQ(check_failure(updater),
              std::string("Bản cập nhật trên máy chủ ghi sai thông tin file: ") + kProgram);

    // After three refusals the finding is still 0.3.23, not 0.3.24 and not empty.
    ASSERT_TRUE(updater.state().latest);
    EXPECT_EQ(updater.state().latest->version, "0.3.23");
}

TEST_F(Check, ServerErrorsPassThrough) {
    Updater updater(config());
    server_.serve("/latest-linux.json", test::Reply{503});
    // The HTTP error reaches the caller with its own type, not turned into an update message.
    EXPECT_THROW(updater.check(), util::http::HttpStatusError);
}

TEST_F(Check, ARunFromSourceSendsNothing) {
    auto dev = config();
    // With frozen off, check() must return before any request, even though the server offers the
    // higher version 9.9.9.
    dev.frozen = false;
    Updater updater(dev);
    publish("9.9.9", {{kProgram, "x"}});
    const auto result = updater.check();
    EXPECT_FALSE(result.available);
    EXPECT_TRUE(result.dev);
    EXPECT_EQ(boost::json::serialize(result.to_json()),
              R"({"available":false,"current":"0.3.22","dev":true})");
    const auto state = updater.state();
    EXPECT_EQ(state.state, "idle");
    EXPECT_EQ(state.message, "Bản chạy từ mã nguồn — không tự cập nhật");
    // The time is recorded although nothing was asked of the server.
    EXPECT_GT(state.checked_at, 0);
    EXPECT_TRUE(server_.http.requests().empty());
}

TEST_F(Check, TheProgramConfigurationComesFromPathsEnvironmentAndTheReleaseKey) {
    ::unsetenv("PIVRA_UPDATE_URL");
    // The variable has just been cleared, so this address is the built-in one, whatever the
    // environment held before.
    auto config = process_config();
    EXPECT_EQ(config.update_url, "https://updates.corvane.invalid/");
    EXPECT_EQ(config.manifest_name, "latest-linux.json");
    EXPECT_EQ(config.public_key, decode_public_key("7/5R3YzZnf6ybQOhRM4RJX8sZ71oPnj859uflvLy720="));
    EXPECT_TRUE(config.frozen);
    EXPECT_EQ(config.base, install_.path());
    EXPECT_EQ(config.stage(), install_.path() / "data" / "update");
    EXPECT_EQ(config.executable, fs::read_symlink("/proc/self/exe"));

    ::setenv("PIVRA_UPDATE_URL", "", 1);
    // An empty variable counts as unset and does not produce an empty address.
    EXPECT_EQ(process_config().update_url, "https://updates.corvane.invalid/");
    ::setenv("PIVRA_UPDATE_URL", "https://mirror.example/u", 1);
    // The address is taken as written, with no slash added at its end.
    EXPECT_EQ(process_config().update_url, "https://mirror.example/u");
    ::unsetenv("PIVRA_UPDATE_URL");
}

TEST_F(Check, ABaseAddressWithoutSlashRunsIntoTheManifestName) {
    auto config = this->config();
    // The manifest name is appended directly, so "/mirror" and "latest-linux.json" become
    // "/mirrorlatest-linux.json".
    config.update_url = server_.http.url("/mirror");
    Updater updater(config);
    // An error reply is enough, since the test is only about which target was requested.
    server_.serve("/mirrorlatest-linux.json", test::Reply{500});
    EXPECT_THROW(updater.check(), util::http::HttpStatusError);
    const auto requests = server_.http.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target.rfind("/mirrorlatest-linux.json?t=", 0), 0u);
}

}  // namespace
}  // namespace corvane::updater
