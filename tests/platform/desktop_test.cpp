// The desktop layer: the helpers' argument lists at its seam, and one real xdg-open run that
// reaches a stub file manager through the freedesktop handler lookup.
#include "platform/desktop.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <fstream>
#include <mutex>
#include <system_error>
#include <thread>

namespace corvane::platform {
namespace {

namespace fs = std::filesystem;
using Argv = std::vector<std::string>;

// Answers each helper with the next planned outcome and keeps its argument list.
struct PlannedRuns {
    std::vector<std::optional<int>> outcomes;  // -1: cannot be started
    std::vector<Argv> calls;

    HelperRun run() {
        return [this](const Argv& argv, std::chrono::milliseconds) -> std::optional<int> {
            calls.push_back(argv);
            const auto outcome = outcomes.at(calls.size() - 1);
            if (outcome == -1) throw std::system_error(ENOENT, std::generic_category(), argv[0]);
            return outcome;
        };
    }
};

const Argv kShowPrefix = {"gdbus",
                          "call",
                          "--session",
                          "--dest",
                          "org.freedesktop.FileManager1",
                          "--object-path",
                          "/org/freedesktop/FileManager1",
                          "--method",
                          "org.freedesktop.FileManager1.ShowItems",
                          "--timeout",
                          "10"};

Argv show_call(const std::string& uri) {
    Argv argv = kShowPrefix;
    argv.push_back("['" + uri + "']");
    argv.push_back("''");
    return argv;
}

TEST(Desktop, FileUrisEscapeEverythingButPlainCharacters) {
    EXPECT_EQ(file_uri("/tmp/Cảnh 1 'x'.mp4"), "file:///tmp/C%E1%BA%A3nh%201%20%27x%27.mp4");
    EXPECT_EQ(file_uri("/a/./b/../c\\d"), "file:///a/c%5Cd");
}

TEST(Desktop, ShowsAFileThroughTheFileManagerOrItsFolder) {
    PlannedRuns plain{{0}, {}};
    FreedesktopDesktop(plain.run()).show_file("/srv/out/P/../P/Ảnh.png");
    EXPECT_EQ(plain.calls, (std::vector<Argv>{show_call("file:///srv/out/P/%E1%BA%A2nh.png")}));

    // No file manager on the bus, no answer in time, no gdbus at all: the folder opens.
    for (const std::optional<int> outcome :
         {std::optional<int>(1), std::optional<int>(), std::optional<int>(-1)}) {
        PlannedRuns fallback{{outcome, 0}, {}};
        FreedesktopDesktop(fallback.run()).show_file("/srv/out/P/a.png");
        ASSERT_EQ(fallback.calls.size(), 2u);
        EXPECT_EQ(fallback.calls[1], (Argv{"xdg-open", "/srv/out/P"}));
    }
}

TEST(Desktop, OpensFoldersAndWebAddressesOnly) {
    PlannedRuns runs{{0, std::nullopt, 0, 3}, {}};
    FreedesktopDesktop desktop(runs.run());
    desktop.open_folder("/srv/out/./P/");
    desktop.open_folder("/srv/slow");  // still opening when the wait ends: fine
    desktop.open_url("https://example.org/a?b=1");
    EXPECT_THROW(desktop.open_folder("/srv/none"), std::runtime_error);
    for (const char* bad : {"file:///etc/passwd", "-x", "javascript:alert(1)", "not a url"})
        EXPECT_THROW(desktop.open_url(bad), std::invalid_argument) << bad;
    EXPECT_EQ(runs.calls, (std::vector<Argv>{{"xdg-open", "/srv/out/P/"},
                                             {"xdg-open", "/srv/slow"},
                                             {"xdg-open", "https://example.org/a?b=1"},
                                             {"xdg-open", "/srv/none"}}));
    // Relative paths are made absolute, so none can pass for an option.
    PlannedRuns relative{{0}, {}};
    FreedesktopDesktop(relative.run()).open_folder("-rf");
    EXPECT_EQ(relative.calls[0][1], (fs::current_path() / "-rf").string());
}

TEST(Desktop, WebAddressesInAnyCaseWithoutBlanksOrControls) {
    PlannedRuns runs{{0, 0}, {}};
    FreedesktopDesktop desktop(runs.run());
    desktop.open_url("HTTPS://Example.org/Việt_Nam");
    desktop.open_url("Http://127.0.0.1:5680/");
    for (const char* bad : {"https://a b", "https://a\tb", "https://a\x01", "https://a\u3000b",
                            "https://a\u0085b", "https://a\xff", "httpx://a"}) {
        EXPECT_FALSE(openable_url(bad)) << bad;
        EXPECT_THROW(desktop.open_url(bad), std::invalid_argument) << bad;
    }
    EXPECT_EQ(runs.calls, (std::vector<Argv>{{"xdg-open", "HTTPS://Example.org/Việt_Nam"},
                                             {"xdg-open", "Http://127.0.0.1:5680/"}}));
}

// The real xdg-open, with no desktop session, finds the handler of folders in the test's own
// data folders: a stub on PATH that records what it was given.
TEST(Desktop, RealXdgOpenReachesTheFolderHandler) {
    test::TempDir home;
    const fs::path bin = home / "bin";
    const fs::path apps = home / "data" / "applications";
    fs::create_directories(bin);
    fs::create_directories(apps);
    fs::create_directories(home / "config");
    const fs::path record = home / "opened.txt";
    test::write_file(bin / "stub-file-manager",
                     "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + record.string() + ".tmp'\nmv '" +
                         record.string() + ".tmp' '" + record.string() + "'\n");
    fs::permissions(bin / "stub-file-manager", fs::perms::owner_all);
    test::write_file(apps / "stub-file-manager.desktop",
                     "[Desktop Entry]\nType=Application\nName=Stub\nExec=stub-file-manager %f\n"
                     "MimeType=inode/directory;\n");
    test::write_file(home / "config" / "mimeapps.list",
                     "[Default Applications]\ninode/directory=stub-file-manager.desktop\n");
    ::setenv("PATH", (bin.string() + ":" + ::getenv("PATH")).c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    // The system's folders still give the MIME database that tells a folder for one.
    ::setenv("XDG_DATA_DIRS", ((home / "data").string() + ":/usr/share").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    ::setenv("XDG_CONFIG_DIRS", (home / "config").c_str(), 1);
    ::setenv("DISPLAY", ":99", 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (home / "no-bus").string()).c_str(), 1);
    for (const char* name : {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION",
                             "GNOME_DESKTOP_SESSION_ID", "WAYLAND_DISPLAY", "BROWSER"}) {
        ::unsetenv(name);
    }
    const fs::path folder = home / "Kết quả" / "Dự án 1";
    fs::create_directories(folder);
    test::write_file(folder / "Cảnh 1.mp4", "x");

    const auto opened = [&]() -> std::string {
        for (int i = 0; i < 500 && !fs::exists(record); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (!fs::exists(record)) return "(nothing)";
        auto text = test::read_file(record);
        fs::remove(record);
        return text;
    };
    FreedesktopDesktop desktop;
    desktop.open_folder(folder);
    EXPECT_EQ(opened(), folder.string() + "\n");
    // No session bus to reach a file manager on: the file's folder opens instead.
    desktop.show_file(folder / "Cảnh 1.mp4");
    EXPECT_EQ(opened(), folder.string() + "\n");
}

}  // namespace
}  // namespace corvane::platform
