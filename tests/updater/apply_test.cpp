/*
 * Applies a staged update to a temporary install and checks the files, their modes, the backups
 * and the restarted program. Most tests publish a signed manifest, stage it through an Updater and
 * then call apply_and_restart; the failure tests disturb the install or the stage in between. A
 * replaced file leaves its former content beside it under the suffix .old-pivra, while a failed
 * apply must restore the install and keep the stage usable.
 */
#include "updater/apply.hpp"

#include "support/update_fixture.hpp"
#include "updater/download.hpp"

namespace corvane::updater {
namespace {

using test::UpdateTest;

class Apply : public UpdateTest {
protected:
    fs::path stage_dir() const { return install_.path() / "data" / "update"; }

    // Returns the message of the error that apply throws; the tests compare it with "no error"
    // where the wording does not matter.
    static std::string apply_failure(Updater& updater) {
        return test::error_text([&] { updater.apply_and_restart(); });
    }
};

TEST_F(Apply, ReplacesFilesKeepsTheirModesAndRestarts) {
    // 0750 differs from the 0755 that a program file without a predecessor gets, so the later
    // check proves that the mode was carried over.
    install_program(0750);
    install_file("lib/a.so", "old a", 0640);
    // A backup is already in the way here. It must give way to the content replaced now, so it
    // ends up holding "old b".
    install_file("lib/b.so.old-pivra", "left by an earlier update");
    install_file("lib/b.so", "old b", 0600);
    // The added text makes the program differ from the installed one, so it is really replaced,
    // and the result must still start, since the restart record depends on it.
    const std::string new_program = installed(kProgram) + "\nbuild 0.3.23";
    publish("0.3.23", {{"lib/a.so", "new a"},
                       {"lib/b.so", "new b"},
                       {"share/added.txt", "added"},
                       {kProgram, new_program}});
    Updater updater(config());
    stage(updater);
    updater.apply_and_restart();

    EXPECT_EQ(installed("lib/a.so"), "new a");
    EXPECT_EQ(mode_of("lib/a.so"), 0640u);
    EXPECT_EQ(installed("lib/a.so.old-pivra"), "old a");
    EXPECT_EQ(installed("lib/b.so"), "new b");
    EXPECT_EQ(mode_of("lib/b.so"), 0600u);
    EXPECT_EQ(installed("lib/b.so.old-pivra"), "old b");
    EXPECT_EQ(installed("share/added.txt"), "added");
    // Nothing was installed under this name, so there is no mode to carry over and the file gets
    // 0644.
    EXPECT_EQ(mode_of("share/added.txt"), 0644u);
    EXPECT_EQ(installed(kProgram), new_program);
    EXPECT_EQ(mode_of(kProgram), 0750u);
    EXPECT_FALSE(fs::exists(stage_dir()));
    EXPECT_EQ(updater.state().state, "ready");

    // The restarted program reports its arguments, its working folder and whether it leads its own
    // session, so the whole launch is compared at once.
    const std::string record = wait_for_restart_record();
    EXPECT_EQ(record, "arg=" + (install_.path() / kProgram).string() +
                          "\narg=--after-update\ncwd=" + install_.path().string() +
                          "\nown_session=1\n");
}

TEST_F(Apply, ANewProgramFileIsMadeExecutable) {
    // No program is installed beforehand, so its mode cannot come from a predecessor and must be
    // set to 0755 for the restart to work.
    publish("0.3.23", {{kProgram, test::read_file(child_program())}});
    Updater updater(config());
    stage(updater);
    updater.apply_and_restart();
    EXPECT_EQ(mode_of(kProgram), 0755u);
    EXPECT_NE(wait_for_restart_record().find("arg=--after-update\n"), std::string::npos);
}

// The files are placed in manifest order: a.so and b.so succeed, c/c.so fails because c is a file,
// and d.so and e.so are never reached.
TEST_F(Apply, AFailureAtTheThirdOfFiveFilesPutsEverythingBack) {
    install_program();
    for (const auto* name : {"a.so", "b.so", "d.so", "e.so"})
        install_file(name, "old");
    publish("0.3.23", {{"a.so", "new a"},
                       {"b.so", "new b"},
                       {"c/c.so", "new c"},
                       {"d.so", "new d"},
                       {"e.so", "new e"}});
    Updater updater(config());
    stage(updater);
    // Written only after staging, so the download succeeds and the error arises while files are
    // being placed.
    install_file("c", "a file where the update needs a folder");

    const std::string failure = apply_failure(updater);
    EXPECT_NE(failure, "no error");
    for (const auto* name : {"a.so", "b.so", "d.so", "e.so"}) {
        EXPECT_EQ(installed(name), "old") << name;
        // Rolling back renames the backups to their former names, so none may remain.
        EXPECT_FALSE(fs::exists(install_.path() / (std::string(name) + ".old-pivra"))) << name;
    }
    EXPECT_EQ(installed("c"), "a file where the update needs a folder");
    // The download is still whole: it stays ready for another try.
    const auto state = updater.state();
    EXPECT_EQ(state.state, "ready");
    EXPECT_EQ(state.message, "Đã tải xong bản 0.3.23 (5 file)");
    // The placed files went back into the stage, so the stage is whole again.
    EXPECT_EQ(test::read_file(stage_dir() / "a.so"), "new a");
    EXPECT_EQ(test::read_file(stage_dir() / "b.so"), "new b");
    EXPECT_TRUE(fs::exists(stage_dir() / "manifest.json"));

    // With the obstacle gone the same Updater succeeds from the same stage, without downloading
    // again.
    fs::remove(install_.path() / "c");
    updater.apply_and_restart();
    EXPECT_EQ(installed("c/c.so"), "new c");
    EXPECT_EQ(installed("e.so"), "new e");
    wait_for_restart_record();
}

TEST_F(Apply, AProgramThatWouldNotRunIsRolledBack) {
    // The installed mode 0644 passes to the new program, which then cannot be executed; apply must
    // notice this before restarting and undo both files.
    install_program(0644);
    install_file("lib/a.so", "old a");
    publish("0.3.23", {{"lib/a.so", "new a"}, {kProgram, "new program"}});
    Updater updater(config());
    stage(updater);
    EXPECT_EQ(apply_failure(updater), "Bản cập nhật không có chương trình chạy được: " +
                                          (install_.path() / kProgram).string());
    EXPECT_EQ(installed("lib/a.so"), "old a");
    EXPECT_EQ(installed(kProgram), test::read_file(child_program()));
    // The absence of this file shows that no program was started.
    EXPECT_FALSE(fs::exists(install_.path() / "after-update.txt"));
}

// Each of the three changes to the stage is undone before the next one, so every error has a
// single cause and the last apply can succeed.
TEST_F(Apply, WhatWasStagedIsCheckedAgainBeforeAnythingMoves) {
    install_program();
    install_file("lib/a.so", "old a");
    publish("0.3.23", {{"lib/a.so", "new a"}});
    Updater updater(config());
    stage(updater);
    const fs::path staged = stage_dir() / "lib" / "a.so";
    const fs::path signed_manifest = stage_dir() / SIGNED_MANIFEST;
    const std::string signed_text = test::read_file(signed_manifest);
    const std::string staged_list = test::read_file(stage_dir() / "manifest.json");

    // The size still matches the manifest, so only comparing the hash can reveal the change.
    test::write_file(staged, "new b");  // same size, other bytes
    EXPECT_EQ(apply_failure(updater), "File tải về bị hỏng: lib/a.so");
    test::write_file(staged, "new a");

    std::string tampered = signed_text;
    // Changing the version inside the signed text invalidates the signature, although the text
    // remains a well-formed manifest.
    tampered.replace(tampered.find("0.3.23"), 6, "0.3.99");
    test::write_file(signed_manifest, tampered);
    EXPECT_EQ(apply_failure(updater), "Bản cập nhật trên máy chủ không có chữ ký hợp lệ — bỏ qua");
    test::write_file(signed_manifest, signed_text);

    // The signed manifest is intact this time; the plain list beside it names a path outside the
    // install and must be refused as well.
    test::write_file(stage_dir() / "manifest.json",
                     R"({"version": "0.3.23", "files": ["lib/a.so", "../../evil.so"], "all": []})");
    EXPECT_EQ(apply_failure(updater), "Đường dẫn lạ trong bản cập nhật: ../../evil.so");
    test::write_file(stage_dir() / "manifest.json", staged_list);

    EXPECT_EQ(installed("lib/a.so"), "old a");
    EXPECT_EQ(updater.state().state, "ready");
    updater.apply_and_restart();
    EXPECT_EQ(installed("lib/a.so"), "new a");
}

TEST_F(Apply, ALinkedFolderInTheInstallIsRefused) {
    install_program();
    test::TempDir outside;
    // The path lib/a.so looks harmless, but writing it would follow the link out of the install
    // folder.
    fs::create_directory_symlink(outside.path(), install_.path() / "lib");
    publish("0.3.23", {{"lib/a.so", "new a"}});
    Updater updater(config());
    stage(updater);
    EXPECT_EQ(apply_failure(updater), "Đường dẫn lạ trong bản cập nhật: lib/a.so");
    EXPECT_TRUE(fs::is_empty(outside.path()));
}

TEST_F(Apply, RetiresWhatThePreviousSignedBuildShippedAndTheNewOneLacks) {
    install_program();
    install_file("lib/old.so", "old");
    install_file("lib/stay.so", "stay");
    install_file("lib/foreign.so", "not ours");
    // The build installed now came through an update too: its signed manifest is kept.
    const auto previous =
        publish("0.3.22",
                {{kProgram, installed(kProgram)}, {"lib/old.so", "old"}, {"lib/stay.so", "stay"}});
    // Storing the 0.3.22 manifest here makes it the record of what is installed; the next publish
    // replaces it on the server only.
    test::write_file(config().installed_manifest(), boost::json::serialize(previous));

    publish("0.3.23", {{kProgram, installed(kProgram)}, {"lib/stay.so", "stay"}});
    Updater updater(config());
    stage(updater);
    updater.apply_and_restart();
    EXPECT_FALSE(fs::exists(install_.path() / "lib/old.so"));
    // A retired file is moved to its backup name, not deleted.
    EXPECT_EQ(installed("lib/old.so.old-pivra"), "old");
    EXPECT_EQ(installed("lib/stay.so"), "stay");
    EXPECT_EQ(installed("lib/foreign.so"), "not ours");
    wait_for_restart_record();
    // The new build's signed manifest is now the installed one.
    EXPECT_EQ(
        read_manifest(test::read_file(config().installed_manifest()), key_.public_key).version,
        "0.3.23");
}

TEST_F(Apply, NoStagedManifestFailsBeforeTouchingAnything) {
    install_program();
    Updater updater(config());
    EXPECT_NE(apply_failure(updater), "no error");
    // The state stays idle, since no download was ever ready to return to.
    EXPECT_EQ(updater.state().state, "idle");
    EXPECT_FALSE(fs::exists(install_.path() / "after-update.txt"));
}

}  // namespace
}  // namespace corvane::updater
