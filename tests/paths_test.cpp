/*
 * Checks how the program finds its folders and its port. compute turns an Inputs value into a
 * Paths value and creates the data folders on the way, so those tests work in temporary folders.
 * parse_port and packaged_base are tested on their own, with the text, the search path and the
 * current folder passed in as arguments.
 */
#include "paths.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace corvane::paths {
namespace {

using test::TempDir;

// Fixes is_mac to false so that the expected layout does not depend on the system the tests run
// on.
Inputs inputs_for(const fs::path& base) {
    Inputs in;
    in.base = base;
    in.is_mac = false;
    return in;
}

TEST(Paths, FirstStartCreatesTheDataFoldersOnly) {
    TempDir install;
    const Paths p = compute(inputs_for(install.path()));
    EXPECT_EQ(p.DATA, install.path() / "data");
    EXPECT_EQ(p.DB_FILE, install.path() / "data" / "studio.db");
    EXPECT_EQ(p.USER_BASE, install.path());
    EXPECT_EQ(p.DEFAULT_OUTPUT, install.path() / "outputs");
    EXPECT_EQ(p.STATIC, install.path() / "Corvane" / "static");
    for (const char* folder : {"chrome", "refs", "characters", "thumbs"}) {
        EXPECT_TRUE(fs::is_directory(p.DATA / folder)) << folder;
    }
    // The output and static folders are only worked out as paths; compute must not create them.
    EXPECT_FALSE(fs::exists(p.DEFAULT_OUTPUT));
    EXPECT_FALSE(fs::exists(p.STATIC));
    EXPECT_EQ(p.PORT, 5680);
}

TEST(Paths, SecondStartChangesNothing) {
    TempDir install;
    const Paths p = compute(inputs_for(install.path()));
    test::write_file(p.REFS / "kept.png", "x");
    // Records each path with its last write time. Adding or removing an entry also changes the
    // time of the folder around it. Sorting is needed because directory iteration has no fixed
    // order.
    const auto snapshot = [&] {
        std::vector<std::pair<fs::path, fs::file_time_type>> entries;
        for (const auto& e : fs::recursive_directory_iterator(install.path())) {
            entries.emplace_back(e.path(), e.last_write_time());
        }
        std::sort(entries.begin(), entries.end());
        return entries;
    };
    const auto before = snapshot();
    compute(inputs_for(install.path()));
    EXPECT_EQ(snapshot(), before);
}

// A plain file named data blocks the folder, and the error must reach the caller.
TEST(Paths, AFileInTheWayStopsTheStart) {
    TempDir install;
    test::write_file(install / "data", "not a folder");
    EXPECT_THROW(compute(inputs_for(install.path())), fs::filesystem_error);
}

// With frozen and is_mac both set, data and output move under the home folder while resources stay
// with the installation.
TEST(Paths, PackagedMacBuildKeepsUserDataInTheHomeFolder) {
    TempDir install;
    TempDir home;
    Inputs in = inputs_for(install.path());
    in.frozen = true;
    in.is_mac = true;
    in.home = home.path();
    const Paths p = compute(in);
    EXPECT_EQ(p.USER_BASE, home.path() / "Library" / "Application Support" / "Pivra Video Zelbar");
    EXPECT_EQ(p.DATA, p.USER_BASE / "data");
    EXPECT_EQ(p.DEFAULT_OUTPUT, home.path() / "Movies" / "Pivra Video Zelbar");
    EXPECT_EQ(p.RES, install.path());
    EXPECT_TRUE(fs::is_directory(p.CHARACTERS));
}

// A missing value means the default 5680, but an empty text is an error. Outer whitespace and
// leading zeros are accepted; signs, inner spaces and exponents are not. The 20-digit number must
// also end in a runtime_error, which std::out_of_range is not.
TEST(Paths, PortMustBeAWholeNumberFrom1To65535) {
    EXPECT_EQ(parse_port(std::nullopt), 5680);
    const std::pair<const char*, int> good[] = {
        {"5690", 5690}, {" 8080 ", 8080}, {"\t1\n", 1}, {"65535", 65535}, {"007", 7}};
    for (const auto& [text, port] : good)
        EXPECT_EQ(parse_port(text), port) << text;
    for (const char* bad : {"", "  ", "abc", "0", "65536", "70000", "-1", "+80", "80a", "8 0",
                            "1e3", "99999999999999999999"}) {
        EXPECT_THROW(parse_port(bad), std::runtime_error) << bad;
    }
}

TEST(Paths, PackagedBaseComesFromArgv0) {
    TempDir root;
    const fs::path bin = root / "opt" / "app";
    test::write_file(bin / "corvane", "#!/bin/sh\n");
    // Sets the execute permission, as a program found on PATH would have.
    fs::permissions(bin / "corvane", fs::perms::owner_all);
    fs::create_directories(root / "elsewhere");
    // A relative path from another folder.
    EXPECT_EQ(packaged_base("../opt/app/corvane", "", root / "elsewhere"), bin);
    // An absolute path.
    EXPECT_EQ(packaged_base((bin / "corvane").string(), "", "/"), bin);
    // A bare name is looked up on PATH, skipping entries without it.
    const std::string path_env = (root / "elsewhere").string() + ":" + bin.string();
    EXPECT_EQ(packaged_base("corvane", path_env, "/"), bin);
    // An empty PATH entry is the current folder.
    EXPECT_EQ(packaged_base("corvane", ":/nonexistent", bin), bin);
}

// A symbolic link is not followed: the answer is the folder that holds the link, both for a
// relative path and for a PATH lookup.
TEST(Paths, PackagedBaseKeepsALinkedBinaryInItsOwnFolder) {
    TempDir root;
    test::write_file(root / "real" / "corvane", "#!/bin/sh\n");
    fs::permissions(root / "real" / "corvane", fs::perms::owner_all);
    fs::create_directories(root / "install");
    fs::create_symlink(root / "real" / "corvane", root / "install" / "corvane");
    EXPECT_EQ(packaged_base("./corvane", "", root / "install"), root / "install");
    EXPECT_EQ(packaged_base("corvane", (root / "install").string(), "/"), root / "install");
}

}  // namespace
}  // namespace corvane::paths
