// The whole self-update of a packaged 0.3.22 install to 0.3.23: check, download, stage,
// apply, restart into the new program, and the next start's clean-up.
#include "support/update_fixture.hpp"

#include <boost/json/serialize.hpp>

namespace corvane::updater {
namespace {

using test::UpdateTest;

class RoundTrip : public UpdateTest {};

TEST_F(RoundTrip, APackagedBuildUpdatesItselfAndRestarts) {
    install_program(0755);
    install_file("lib/libold.so", "old library");
    install_file("data/notes.txt", "the user's own");
    const std::string old_program = installed(kProgram);
    test::write_file(config().installed_manifest(),
                     boost::json::serialize(publish(
                         "0.3.22", {{kProgram, old_program}, {"lib/libold.so", "old library"}})));
    const std::string new_program = old_program + "\nbuild 0.3.23";
    publish("0.3.23", {{kProgram, new_program}, {"lib/libnew.so", "new library"}}, "Bản 0.3.23");

    Updater updater(config());
    const auto found = updater.check();
    ASSERT_TRUE(found.available);
    EXPECT_EQ(found.notes, "Bản 0.3.23");
    updater.start_download();
    const auto staged = wait_until_settled(updater);
    ASSERT_EQ(staged.state, "ready") << staged.message;
    EXPECT_EQ(staged.message, "Đã tải xong bản 0.3.23 (2 file)");

    updater.apply_and_restart();
    EXPECT_EQ(installed(kProgram), new_program);
    EXPECT_EQ(mode_of(kProgram), 0755u);
    EXPECT_EQ(installed("lib/libnew.so"), "new library");
    EXPECT_EQ(installed("lib/libold.so.old-pivra"), "old library");
    EXPECT_EQ(installed(std::string(kProgram) + ".old-pivra"), old_program);
    EXPECT_EQ(installed("data/notes.txt"), "the user's own");

    // The new program was started from the recorded path, on its own, with nothing else.
    EXPECT_EQ(wait_for_restart_record(),
              "arg=" + (install_.path() / kProgram).string() +
                  "\narg=--after-update\ncwd=" + install_.path().string() + "\nown_session=1\n");

    // Its start clears what the update moved aside.
    cleanup_old();
    EXPECT_FALSE(fs::exists(install_.path() / "lib/libold.so.old-pivra"));
    EXPECT_FALSE(fs::exists(install_.path() / (std::string(kProgram) + ".old-pivra")));
    EXPECT_EQ(installed(kProgram), new_program);
}

}  // namespace
}  // namespace corvane::updater
