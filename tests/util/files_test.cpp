/*
 * Checks the file helpers on real files in a temporary folder that each test makes for itself. A
 * rule runs through the copy, rename and commit tests: a destination that is taken yields false
 * and stays as it was, while a missing source or folder throws filesystem_error. Most checks
 * therefore look at the return value and then at what is on disk. The last two tests cover paths
 * that try to leave a root folder through "..", a similar name or a link.
 */
#include "util/files.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>

namespace corvane::util::files {
namespace {

using test::TempDir;
using test::write_file;

// Leading dots belong to the name, so ".png" and "..png" have no extension; std::filesystem would
// report ".png" for the second. A lone dot at the end does count, as ".".
TEST(Files, ExtensionFollowsSplitext) {
    const std::pair<const char*, const char*> cases[] = {
        {"a.png", ".png"}, {"b.PNG", ".PNG"}, {"archive.tar.gz", ".gz"}, {".png", ""},
        {"..png", ""},     {"noext", ""},     {"trailing.", "."},        {"", ""},
    };
    for (const auto& [name, ext] : cases)
        EXPECT_EQ(extension_of(name), ext) << name;
}

TEST(Files, WholeFilesAreWrittenAndReadBack) {
    TempDir dir;
    std::string bytes(200'000, 'x');  // more than one read, with a NUL and a high byte
    bytes[1] = '\0';
    bytes[3] = '\xff';
    write_whole(dir / "f", bytes);
    EXPECT_EQ(read_whole(dir / "f"), bytes);
    // Much shorter than what the file held, so any leftover of the old 200,000 bytes would show up
    // in the read.
    write_whole(dir / "f", "short");
    EXPECT_EQ(read_whole(dir / "f"), "short");
    write_whole(dir / "empty", "");
    EXPECT_EQ(read_whole(dir / "empty"), "");
    // A folder exists and yet has no bytes to read; it must fail just as a missing file does.
    fs::create_directory(dir / "folder");
    for (const auto& unreadable : {dir / "missing", dir / "folder"})
        EXPECT_THROW(read_whole(unreadable), fs::filesystem_error) << unreadable;
    EXPECT_THROW(write_whole(dir / "no" / "such", "x"), fs::filesystem_error);
}

TEST(Files, CopyExclusiveNeverReplaces) {
    TempDir dir;
    write_file(dir / "src", "new");
    write_file(dir / "taken", "old");
    EXPECT_FALSE(copy_exclusive(dir / "src", dir / "taken"));
    EXPECT_EQ(test::read_file(dir / "taken"), "old");
    EXPECT_TRUE(copy_exclusive(dir / "src", dir / "fresh"));
    EXPECT_EQ(test::read_file(dir / "fresh"), "new");
    EXPECT_THROW(copy_exclusive(dir / "missing", dir / "other"), fs::filesystem_error);
    // A failed copy must not leave an empty destination behind, which would make the name look
    // taken from then on.
    EXPECT_FALSE(fs::exists(dir / "other"));
}

TEST(Files, RenameNeverReplaces) {
    TempDir dir;
    write_file(dir / "new", "new");
    write_file(dir / "taken", "old");
    EXPECT_FALSE(rename_no_replace(dir / "new", dir / "taken"));
    EXPECT_EQ(test::read_file(dir / "taken"), "old");
    // A refused rename leaves the source in place, which the next rename relies on.
    EXPECT_TRUE(fs::exists(dir / "new"));
    EXPECT_TRUE(rename_no_replace(dir / "new", dir / "free"));
    EXPECT_EQ(test::read_file(dir / "free"), "new");
    EXPECT_FALSE(fs::exists(dir / "new"));
    EXPECT_THROW(rename_no_replace(dir / "missing", dir / "other"), fs::filesystem_error);
}

// What a rename does where the file system cannot refuse to replace in the rename itself.
TEST(Files, RenameWithoutAnExclusiveRenameNeverReplacesEither) {
    TempDir dir;
    write_file(dir / "file", "new");
    write_file(dir / "folder" / "inside", "in");
    write_file(dir / "taken file", "old");
    fs::create_directories(dir / "taken folder");  // empty: a plain rename would replace it
    // All four pairings of file and folder are tried, since a plain rename treats them
    // differently: it replaces a file with a file without complaint.
    for (const auto* from : {"file", "folder"}) {
        for (const auto* taken : {"taken file", "taken folder"}) {
            EXPECT_FALSE(rename_if_free(dir / from, dir / taken)) << from << " to " << taken;
        }
    }
    EXPECT_EQ(test::read_file(dir / "taken file"), "old");
    EXPECT_TRUE(fs::is_empty(dir / "taken folder"));
    // The same two sources are used again, which works only if the refusals above moved nothing.
    EXPECT_TRUE(rename_if_free(dir / "file", dir / "free file"));
    EXPECT_TRUE(rename_if_free(dir / "folder", dir / "free folder"));
    EXPECT_EQ(test::read_file(dir / "free file"), "new");
    EXPECT_EQ(test::read_file(dir / "free folder" / "inside"), "in");
    EXPECT_FALSE(fs::exists(dir / "file"));
    EXPECT_FALSE(fs::exists(dir / "folder"));
    EXPECT_THROW(rename_if_free(dir / "missing", dir / "other"), fs::filesystem_error);
}

TEST(Files, PositionedReadsLeaveTheFileWhereItIs) {
    TempDir dir;
    {
        // O_EXCL makes the open fail if the file already exists, so the test knows that it wrote
        // every byte.
        Fd out = open_fd(dir / "f", O_WRONLY | O_CREAT | O_EXCL);
        ASSERT_TRUE(out.valid());
        write_all(out, std::string(100'000, 'a') + "tail", dir / "f");
        out.close(dir / "f");
    }
    const Fd in = open_fd(dir / "f", O_RDONLY);
    EXPECT_EQ(read_at(in, 100'000, 10), "tail");  // short at the end
    // The tail starts at 100,000, so four bytes from 99,998 are two of the a's and then "ta".
    EXPECT_EQ(read_at(in, 99'998, 4), "aata");
    // Starting past the end is not an error; it gives an empty result.
    EXPECT_EQ(read_at(in, 200'000, 4), "");
    // Going back to the start after reads near the end shows that each read depends on its offset
    // alone.
    EXPECT_EQ(read_at(in, 0, 2), "aa");
    // A failed open is reported by the descriptor, not by an exception.
    EXPECT_FALSE(open_fd(dir / "missing", O_RDONLY).valid());
}

// Follows a temporary file through its possible ends: refused, committed, abandoned, and adopted
// from a file that something else wrote.
TEST(Files, ANewFileIsCommittedOnlyWhereNothingIs) {
    TempDir dir;
    write_file(dir / "taken", "old");
    fs::path temporary;
    {
        NewFile file(dir.path(), ".mp4");
        temporary = file.path();
        // The temporary lies in the folder it was given, here the same one as the destination, so
        // a commit can be a rename within one file system.
        EXPECT_EQ(temporary.parent_path(), dir.path());
        EXPECT_EQ(temporary.extension(), ".mp4");
        file.write("new ");
        file.write("bytes");
        // A refusal does not use the file up: the same object is committed under a free name two
        // lines further on.
        EXPECT_FALSE(file.commit(dir / "taken"));
        EXPECT_EQ(test::read_file(dir / "taken"), "old");
        EXPECT_TRUE(file.commit(dir / "free"));
    }
    EXPECT_EQ(test::read_file(dir / "free"), "new bytes");
    EXPECT_FALSE(fs::exists(temporary));
    {
        NewFile abandoned(dir.path());
        abandoned.write("partial");
        temporary = abandoned.path();
    }
    EXPECT_FALSE(fs::exists(temporary));  // never committed: gone
    write_file(dir / ".written", "by a tool");
    {
        // Starts from a file that already exists instead of creating one; commit then gives it its
        // final name.
        auto taken = NewFile::taking_over(dir / ".written");
        EXPECT_TRUE(taken.commit(dir / "tool output"));
    }
    EXPECT_EQ(test::read_file(dir / "tool output"), "by a tool");
    EXPECT_THROW(NewFile(dir / "no such folder"), fs::filesystem_error);
}

TEST(Files, InsideIsCheckedComponentByComponentWithLinksResolved) {
    TempDir dir;
    fs::create_directories(dir / "root" / "sub");
    fs::create_directories(dir / "rootx");
    write_file(dir / "outside.txt", "x");
    fs::create_symlink(dir / "outside.txt", dir / "root" / "link.txt");
    // The file "f" does not exist; the answer comes from the path and its existing parents.
    EXPECT_TRUE(is_inside(dir / "root" / "sub" / "f", dir / "root"));
    // "rootx" begins with the text "root", so comparing the paths as strings would wrongly accept
    // it.
    EXPECT_FALSE(is_inside(dir / "rootx" / "f", dir / "root"));
    EXPECT_FALSE(is_inside(dir / "root" / ".." / "outside.txt", dir / "root"));
    EXPECT_FALSE(is_inside(dir / "root" / "link.txt", dir / "root"));
    // The root does not count as inside itself, so a caller that deletes what is inside cannot be
    // handed the root.
    EXPECT_FALSE(is_inside(dir / "root", dir / "root"));
}

TEST(Files, RemoveOnlyRegularFilesInsideTheRoot) {
    TempDir dir;
    fs::create_directories(dir / "root");
    write_file(dir / "root" / "mine.png", "x");
    write_file(dir / "theirs.png", "x");
    fs::create_symlink(dir / "theirs.png", dir / "root" / "link.png");
    EXPECT_FALSE(remove_file_inside(dir / "theirs.png", dir / "root"));
    // The link lies inside the root but its target does not, so it is refused; the check on
    // theirs.png below shows that the target survived.
    EXPECT_FALSE(remove_file_inside(dir / "root" / "link.png", dir / "root"));
    EXPECT_TRUE(remove_file_inside(dir / "root" / "mine.png", dir / "root"));
    EXPECT_TRUE(fs::exists(dir / "theirs.png"));
    EXPECT_FALSE(fs::exists(dir / "root" / "mine.png"));
}

}  // namespace
}  // namespace corvane::util::files
