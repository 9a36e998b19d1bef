/*
 * Tests the two halves of clearing away files that an update leaves behind. First, retire_stale
 * compares the old and new file lists and renames code files that the new build lacks by adding a
 * suffix. Later, cleanup_old deletes the suffixed files. The first gets its folder as an argument,
 * while the second takes none and relies on the paths loaded beforehand, so its tests call load
 * first.
 */
#include "updater/old_files.hpp"

#include "paths.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace corvane::updater {
namespace {

namespace fs = std::filesystem;

class OldFiles : public ::testing::Test {
protected:
    // cleanup_old depends on this state: the base folder says where to look, and "frozen" tells a
    // packaged program from a run from source.
    void load(bool frozen) {
        paths::Inputs inputs;
        inputs.frozen = frozen;
        inputs.base = base();
        paths::load(inputs);
    }
    const fs::path& base() const { return install_.path(); }
    void make(const std::string& path, const std::string& content = "x") {
        test::write_file(base() / path, content);
    }
    bool exists(const std::string& path) const { return fs::exists(base() / path); }

    test::TempDir install_;
};

TEST_F(OldFiles, RetiresOnlyInstalledCodeFilesTheNewBuildLacks) {
    make("lib/old.so", "old");
    make("lib/old.so.old-pivra", "older");
    make("LIB2/Foo.DLL");
    make("lib/kept.so");
    make("lib/win.dll");
    make("data/x.so");
    make("Outputs/y.so");
    make("lib/data/z.so");
    make("notes.txt");
    make("gone.so.old-pivra");
    make("someone-elses.so");
    // Names match without regard to case, and a backslash counts as a slash: "lib2/foo.dll" keeps
    // LIB2/Foo.DLL, and "lib\\kept.so" keeps lib/kept.so.
    const std::vector<std::string> new_build = {"app", "lib2/foo.dll", "lib\\kept.so",
                                                "lib/WIN.DLL"};
    const std::vector<std::string> installed = {
        "app",       "lib/old.so",   "LIB2/Foo.DLL",  "lib/kept.so", "lib/win.dll",
        "data/x.so", "outputs/y.so", "lib/data/z.so", "notes.txt",   "gone.so.old-pivra"};
    retire_stale(base(), new_build, installed);

    EXPECT_FALSE(exists("lib/old.so"));
    EXPECT_EQ(test::read_file(base() / "lib/old.so.old-pivra"), "old");  // the older copy replaced
    EXPECT_TRUE(exists("LIB2/Foo.DLL"));
    EXPECT_TRUE(exists("lib/kept.so"));
    EXPECT_TRUE(exists("lib/win.dll"));
    EXPECT_TRUE(exists("data/x.so"));
    EXPECT_TRUE(exists("Outputs/y.so"));
    // "data" protects files only as the first part of the path, so this one is retired.
    EXPECT_FALSE(exists("lib/data/z.so"));
    EXPECT_TRUE(exists("lib/data/z.so.old-pivra"));
    EXPECT_TRUE(exists("notes.txt"));
    EXPECT_TRUE(exists("gone.so.old-pivra"));
    // A file that already has the suffix does not get a second one.
    EXPECT_FALSE(exists("gone.so.old-pivra.old-pivra"));
    EXPECT_TRUE(exists("someone-elses.so"));  // never shipped by us
}

TEST_F(OldFiles, RetiresNothingWithoutANewList) {
    make("lib/old.so");
    // Against an empty new list every installed file would look stale, so the call must leave all
    // of them in place.
    retire_stale(base(), {}, {"lib/old.so"});
    EXPECT_TRUE(exists("lib/old.so"));
}

TEST_F(OldFiles, AFileThatCannotMoveStaysAndTheRestGoOn) {
    make("a.so");
    make("a.so.old-pivra/blocker");  // a folder in the way cannot be deleted as a file
    make("b.so");
    // The blocked file comes first in the list, so b.so is moved only if the loop goes on after
    // the failure.
    retire_stale(base(), {"app"}, {"a.so", "b.so"});
    EXPECT_TRUE(exists("a.so"));
    EXPECT_TRUE(exists("b.so.old-pivra"));
}

TEST_F(OldFiles, NeverFollowsALinkOutOfTheProgramFolder) {
    test::TempDir outside;
    test::write_file(outside.path() / "lib.so", "theirs");
    fs::create_directory_symlink(outside.path(), base() / "linked");
    // The path looks as if it lay inside the program folder, but "linked" leads elsewhere, and a
    // plain rename would change a file there.
    retire_stale(base(), {"app"}, {"linked/lib.so"});
    EXPECT_TRUE(fs::exists(outside.path() / "lib.so"));
}

TEST_F(OldFiles, CleanupDeletesSuffixedFilesOutsideUserFolders) {
    load(true);
    // A file is spared when the folder directly holding it is named data or outputs, at any depth
    // and in any case, as with lib/Data. One folder further down, as in data/sub, it is deleted.
    // The suffix itself must match in case, so X.OLD-PIVRA stays.
    for (const auto* path : {"x.dll.old-pivra", "lib/x.so.old-pivra", "data/sub/x.dll.old-pivra",
                             "data/x.dll.old-pivra", "outputs/x.old-pivra", "lib/Data/x.old-pivra",
                             "lib/outputs/deeper/x.old-pivra", "X.OLD-PIVRA", "keep.so"}) {
        make(path);
    }
    cleanup_old();
    EXPECT_FALSE(exists("x.dll.old-pivra"));
    EXPECT_FALSE(exists("lib/x.so.old-pivra"));
    EXPECT_FALSE(exists("data/sub/x.dll.old-pivra"));
    EXPECT_FALSE(exists("lib/outputs/deeper/x.old-pivra"));
    EXPECT_TRUE(exists("data/x.dll.old-pivra"));
    EXPECT_TRUE(exists("outputs/x.old-pivra"));
    EXPECT_TRUE(exists("lib/Data/x.old-pivra"));
    EXPECT_TRUE(exists("X.OLD-PIVRA"));
    EXPECT_TRUE(exists("keep.so"));
}

TEST_F(OldFiles, CleanupDoesNothingInARunFromSource) {
    load(false);
    make("x.dll.old-pivra");
    cleanup_old();
    EXPECT_TRUE(exists("x.dll.old-pivra"));
}

}  // namespace
}  // namespace corvane::updater
