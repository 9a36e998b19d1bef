// Moving an output folder's entries on real folders: the program's own folders stay, a copy
// across file systems reaches its real name only once whole, the folder in force changes only
// once everything is across, and a failure before that takes every entry back.
#include "api/output_move.hpp"

#include "support/second_file_system.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace corvane::api {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;
using Names = std::vector<std::string>;

Names names_in(const fs::path& folder) {
    Names names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

Names names_of(const std::vector<fs::path>& entries) {
    Names names;
    for (const auto& entry : entries)
        names.push_back(entry.filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The names made in a folder, and those moved into it, while it is watched. The kernel queues
// each event as the call that causes it returns, so nothing is waited for.
class FolderWatch {
public:
    explicit FolderWatch(const fs::path& folder) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (fd_ < 0 || ::inotify_add_watch(fd_, folder.c_str(), IN_CREATE | IN_MOVED_TO) < 0) {
            throw std::runtime_error("cannot watch " + folder.string());
        }
    }
    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;
    ~FolderWatch() { ::close(fd_); }

    // Made and moved in since the last call.
    std::pair<Names, Names> made_and_moved_in() {
        std::pair<Names, Names> seen;
        alignas(inotify_event) char buffer[1 << 16];
        for (ssize_t got; (got = ::read(fd_, buffer, sizeof buffer)) > 0;) {
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                auto& names = (event->mask & IN_CREATE) != 0 ? seen.first : seen.second;
                names.emplace_back(event->name);
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        return seen;
    }

private:
    int fd_;
};

// A home folder with the program installed in it, its data and its key.
class Home {
public:
    Home() {
        write_file(app() / "corvane", "program");
        write_file(app() / "data" / "studio.db", "store");
        write_file(app() / "outputs" / "P" / "x.png", "x");
        write_file(key() / "secret.key", "key");
        write_file(home_ / "Biển" / "1.png", "một");
        write_file(home_ / "a.png", "a");
        fs::create_symlink("app", home_ / "applink");
    }
    fs::path path() const { return home_.path(); }
    fs::path app() const { return home_ / "app"; }
    fs::path key() const { return home_ / ".config" / "corvane"; }

private:
    TempDir home_;
};

TEST(OutputMove, TheProgramsFoldersStayWhereTheyAre) {
    struct Case {
        std::string old_root;  // inside the home folder
        std::string install;   // the way the program's folder is reached
        Names moved;
        Names left;
    };
    const std::vector<Case> cases{
        {".", "app", {"a.png", "applink", "Biển"}, {".config", "app"}},
        {".", "applink", {"a.png", "Biển"}, {".config", "app", "applink"}},
        {"app", "app", {}, {"corvane", "data", "outputs"}},
        {"app/outputs", "app", {"P"}, {}},
        {"app/data", "app", {}, {"studio.db"}},
    };
    for (const auto& c : cases) {
        const Home home;
        const TempDir fresh;
        const fs::path old_root = fs::canonical(home.path() / c.old_root);
        const auto report = move_output_entries(
            old_root, fs::canonical(fresh.path()),
            kept_folders(home.path() / c.install, {home.app() / "data", home.key()}), [] {});
        Names moved = c.moved;
        std::sort(moved.begin(), moved.end());
        EXPECT_EQ(names_in(fresh.path()), moved) << c.old_root << " " << c.install;
        EXPECT_EQ(report.moved, static_cast<int>(c.moved.size()));
        EXPECT_EQ(names_of(report.left), c.left) << c.old_root << " " << c.install;
        for (const auto& entry : report.left)
            EXPECT_EQ(entry.parent_path(), old_root);
        EXPECT_EQ(read_file(home.app() / "data" / "studio.db"), "store");
        EXPECT_EQ(read_file(home.key() / "secret.key"), "key");
    }
}

TEST(OutputMove, ACopyAcrossFileSystemsTakesItsNameOnlyWhenWholeAndInForce) {
    const TempDir disk;
    const test::SecondFileSystem ram(disk / "ram");
    if (!ram.ready()) GTEST_SKIP() << "no second file system: " << ram.why_not();
    fs::create_directories(disk / "old");
    const fs::path old_root = fs::canonical(disk / "old");
    const std::string big(300'000, 'v');  // several reads and writes
    write_file(old_root / "Biển" / "1.png", "một");
    write_file(old_root / "Biển" / "sâu" / "2.mp4", big);
    fs::create_symlink("1.png", old_root / "Biển" / "link.png");
    write_file(old_root / "a.mp4", big);
    fs::create_symlink("a.mp4", old_root / "link.mp4");
    const fs::path new_root = fs::canonical(ram.path());

    FolderWatch watch(new_root);
    Names at_switch_new;
    Names at_switch_old;
    const auto report = move_output_entries(old_root, new_root, {}, [&] {
        at_switch_new = names_in(new_root);
        at_switch_old = names_in(old_root);
    });

    const Names all{"Biển", "a.mp4", "link.mp4"};
    EXPECT_EQ(report.moved, 3);
    EXPECT_TRUE(report.left.empty());
    // Everything was across before the switch, and the sources still there.
    EXPECT_EQ(at_switch_new, all);
    EXPECT_EQ(at_switch_old, all);
    EXPECT_TRUE(names_in(old_root).empty());
    EXPECT_EQ(names_in(new_root), all);
    EXPECT_EQ(read_file(new_root / "a.mp4"), big);
    EXPECT_EQ(read_file(new_root / "Biển" / "sâu" / "2.mp4"), big);
    EXPECT_EQ(read_file(new_root / "Biển" / "1.png"), "một");
    EXPECT_EQ(fs::read_symlink(new_root / "Biển" / "link.png"), "1.png");
    EXPECT_EQ(fs::read_symlink(new_root / "link.mp4"), "a.mp4");

    // A file or a folder reached its real name only by a rename; only the link, made whole in
    // one step, was made under its own.
    auto [made, moved_in] = watch.made_and_moved_in();
    std::erase_if(made, [](const std::string& name) { return name.starts_with(".corvane-"); });
    std::sort(moved_in.begin(), moved_in.end());
    EXPECT_EQ(made, Names{"link.mp4"});
    EXPECT_EQ(moved_in, (Names{"Biển", "a.mp4"}));
}

TEST(OutputMove, AFailureBeforeTheSwitchTakesEveryEntryBack) {
    const TempDir disk;
    const auto fail_into = [&](const fs::path& target) {
        const fs::path old_root = disk / "old";
        write_file(old_root / "Biển" / "1.png", "một");
        write_file(old_root / "a.png", "a");
        fs::create_directories(target);
        EXPECT_THROW(move_output_entries(fs::canonical(old_root), fs::canonical(target), {},
                                         [] { throw std::runtime_error("the store is gone"); }),
                     std::runtime_error);
        EXPECT_EQ(names_in(old_root), (Names{"Biển", "a.png"})) << target;
        EXPECT_EQ(read_file(old_root / "Biển" / "1.png"), "một");
        EXPECT_TRUE(names_in(target).empty()) << target;
        fs::remove_all(old_root);
    };
    fail_into(disk / "same disk");
    const test::SecondFileSystem ram(disk / "ram");
    if (!ram.ready()) GTEST_SKIP() << "tried on one file system only: " << ram.why_not();
    fail_into(ram.path());
}

}  // namespace
}  // namespace corvane::api
