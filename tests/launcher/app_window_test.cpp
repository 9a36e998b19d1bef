// The app window with real WebKitGTK on an Xvfb display of the test's own: in this process
// (the page it loads, its dialogs answered through GTK and by real key presses through
// xdotool), and as the packaged program (closing, a second start, no display).
#include "launcher/app_window.hpp"

#include "api/http/server_thread.hpp"
#include "api/local_api.hpp"
#include "engine/chrome.hpp"
#include "on_loop.hpp"
#include "platform/browser_process.hpp"
#include "platform/process.hpp"
#include "support/engine_env.hpp"
#include "support/http_client.hpp"
#include "support/idle_services.hpp"
#include "support/loopback_server.hpp"
#include "support/server_fixture.hpp"
#include "support/store_fixture.hpp"
#include "xvfb.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <future>
#include <thread>

namespace corvane::launcher {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::string_view kTitle = "Pivra Video Zelbar";

// Runs an X tool on the test's display; its standard output.
std::string x_tool(std::vector<std::string> argv) {
    const auto finished = platform::run({.argv = std::move(argv)}, 30s);
    EXPECT_EQ(finished.exit_code, 0) << finished.err;
    return finished.out;
}

// Saves the whole display as a PNG beside the interface tests' screenshots.
void screenshot(const std::string& display, const std::string& name) {
    fs::create_directories(CORVANE_SCREENSHOTS);
    platform::run(
        {.argv = {"ffmpeg", "-loglevel", "error", "-y", "-f", "x11grab", "-i", display, "-frames:v",
                  "1", (fs::path(CORVANE_SCREENSHOTS) / (name + ".png")).string()}},
        60s);
}

class AppWindowTest : public test::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        ::setenv("DISPLAY", xvfb_.display().c_str(), 1);
        // The file dialogs keep their settings; there is no settings service here.
        ::setenv("GSETTINGS_BACKEND", "memory", 1);
        // Xvfb gives no GPU buffers to share: the web view paints nothing with its default
        // renderer there.
        ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
    }

    test::Xvfb xvfb_;
};

// The page, served by the real local API behind a loopback server that records what the
// window asks for.
class RecordedPage {
public:
    RecordedPage() {
        served_.serve(api::make_app({services_.runner, services_.tasks,
                                     served_.runtime().workers.get_executor(),
                                     served_.runtime().frames.get_executor()}));
        recorder_.handle([this](const test::Received& request) {
            const auto reply = served_.client().get(request.target);
            test::Reply answer{.status = reply.status, .body = reply.body};
            if (const auto type = reply.header("Content-Type")) {
                answer.headers.emplace_back("Content-Type", *type);
            }
            return answer;
        });
    }
    std::string address() const { return recorder_.url("/"); }
    std::vector<std::string> targets() const {
        std::vector<std::string> seen;
        for (const auto& request : recorder_.requests())
            seen.push_back(request.target);
        return seen;
    }

private:
    test::ServedApp served_;
    test::IdleServices services_{served_.runtime().loop};
    test::LoopbackServer recorder_;
};

TEST_F(AppWindowTest, OpensOnThePageAndClosesWhenAsked) {
    RecordedPage page;
    AppWindow window({.title = std::string(kTitle), .address = page.address()});
    auto dialogs = window.dialogs();
    auto driver = std::async(std::launch::async, [&] {
        const bool loaded = test::eventually(
            [&] {
                // A module that main.js reaches only through others: WebKitGTK loads the
                // page's module graph.
                for (const auto& target : page.targets()) {
                    if (target == "/i18n/vi.js") return true;
                }
                return false;
            },
            60s);
        // Painted by now, or soon: the screenshot is for people, the requests are the test.
        std::this_thread::sleep_for(1s);
        screenshot(xvfb_.display(), "app-window");
        dialogs->close();
        return loaded;
    });
    window.run();
    EXPECT_TRUE(driver.get());
    EXPECT_EQ(page.targets().front(), "/");
    EXPECT_EQ(
        platform::run({.argv = {"xdotool", "search", "--name", "^Pivra Video Zelbar$"}}, 30s).out,
        "");
}

// The colour of one pixel of `window` on the display, as 0xRRGGBB.
unsigned long pixel(const std::string& display, unsigned long window, int x, int y) {
    Display* connection = XOpenDisplay(display.c_str());
    if (connection == nullptr) return 0;
    unsigned long colour = 0;
    if (XImage* image = XGetImage(connection, window, x, y, 1, 1, AllPlanes, ZPixmap)) {
        colour = XGetPixel(image, 0, 0) & 0xffffff;
        XDestroyImage(image);
    }
    XCloseDisplay(connection);
    return colour;
}

// A web page takes seconds to paint its first frame: until then the window shows its own
// background, which is to be the page's, not the toolkit's grey.
TEST_F(AppWindowTest, UntilThePagePaintsTheWindowShowsThePagesBackground) {
    // Takes the connection and never answers: the page never comes.
    boost::asio::io_context io;
    const boost::asio::ip::tcp::acceptor silent(io,
                                                {boost::asio::ip::make_address("127.0.0.1"), 0});
    AppWindow window(
        {.title = std::string(kTitle),
         .address = "http://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/"});
    auto dialogs = window.dialogs();
    auto first_colour = std::async(std::launch::async, [&] {
        const unsigned long id = std::stoul(x_tool(
            {"xdotool", "search", "--sync", "--onlyvisible", "--name", "^Pivra Video Zelbar$"}));
        // Black is the display's own, before the window has painted anything.
        unsigned long colour = 0;
        test::eventually([&] { return (colour = pixel(xvfb_.display(), id, 600, 400)) != 0; }, 60s);
        screenshot(xvfb_.display(), "app-window-before-page");
        dialogs->close();
        return colour;
    });
    window.run();
    EXPECT_EQ(first_colour.get(), 0x0a0a1cu);
}

// The file dialog on screen, if any. GUI thread only.
GtkWidget* mapped_file_dialog() {
    GtkWidget* found = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w != nullptr; w = w->next) {
        auto* widget = GTK_WIDGET(w->data);
        if (GTK_IS_FILE_CHOOSER_DIALOG(widget) && gtk_widget_get_mapped(widget)) found = widget;
    }
    g_list_free(windows);
    return found;
}

// The X id of the file dialog on screen, once there is one.
unsigned long shown_file_dialog() {
    unsigned long id = 0;
    test::run_on_loop(nullptr, [&] {
        if (auto* dialog = mapped_file_dialog()) id = GDK_WINDOW_XID(gtk_widget_get_window(dialog));
    });
    return id;
}

// Waits for the file dialog, focuses it and presses the keys through the X server.
void press_in_dialog(const std::vector<std::string>& keys) {
    unsigned long dialog = 0;
    ASSERT_TRUE(test::eventually([&] { return (dialog = shown_file_dialog()) != 0; }, 30s));
    x_tool({"xdotool", "windowfocus", "--sync", std::to_string(dialog)});
    for (const auto& key : keys) {
        std::this_thread::sleep_for(500ms);
        x_tool({"xdotool", "key", key});
    }
}

// Selects `file` in the dialog on screen, as a click in its list would, then presses its
// accept button. Done through GTK on the window's thread: a path typed into the dialog by
// xdotool arrives mangled on a busy X server, and GTK then runs a box of its own over it.
void accept_in_dialog(const fs::path& file) {
    ASSERT_TRUE(test::eventually([] { return shown_file_dialog() != 0; }, 30s));
    test::run_on_loop(nullptr, [&] {
        if (auto* dialog = mapped_file_dialog()) {
            gtk_file_chooser_select_filename(GTK_FILE_CHOOSER(dialog), file.c_str());
        }
    });
    // The dialog selects the file once it has read its folder.
    const bool selected = test::eventually(
        [&] {
            bool chosen = false;
            test::run_on_loop(nullptr, [&] {
                auto* dialog = mapped_file_dialog();
                if (dialog == nullptr) return;
                gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
                chosen = name != nullptr && file == name;
                g_free(name);
            });
            return chosen;
        },
        30s);
    ASSERT_TRUE(selected);
    test::run_on_loop(nullptr, [] {
        if (auto* dialog = mapped_file_dialog()) {
            gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
        }
    });
}

// The dialog's answer, asked for again while none comes (a busy X server may miss a key). Past
// three tries the window is closed, which cancels the dialog: a lost answer fails the test instead
// of hanging it.
template <class T>
T answered(std::future<T>& answer, WindowDialogs& dialogs, const std::function<void()>& press) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        press();
        if (answer.wait_for(15s) == std::future_status::ready) return answer.get();
    }
    ADD_FAILURE() << "the dialog took no answer";
    dialogs.close();
    return answer.get();
}

TEST_F(AppWindowTest, DialogsAnswerWhatTheUserDidAndCancelOnceTheWindowIsGone) {
    test::write_file(install_ / "ảnh 1.PNG", "x");
    AppWindow window({.title = std::string(kTitle), .address = "about:blank"});
    auto dialogs = window.dialogs();
    std::vector<std::string> picked;
    std::optional<std::string> folder = "unset";
    auto driver = std::async(std::launch::async, [&] {
        auto files = std::async(std::launch::async, [&] { return dialogs->pick_files(false); });
        picked = answered(files, *dialogs, [&] { accept_in_dialog(install_ / "ảnh 1.PNG"); });
        auto chosen = std::async(std::launch::async, [&] { return dialogs->pick_folder(); });
        folder = answered(chosen, *dialogs, [] { press_in_dialog({"Escape"}); });
        dialogs->close();
    });
    window.run();
    driver.get();
    EXPECT_THAT(picked, ::testing::ElementsAre((install_ / "ảnh 1.PNG").string()));
    EXPECT_EQ(folder, std::nullopt);
    // Closed: no dialog can show, and none is waited for.
    EXPECT_EQ(std::async(std::launch::async, [&] { return dialogs->pick_save("phim.mp4"); }).get(),
              std::nullopt);
}

// The save dialog on screen: the folder it shows and the name filled in, once it shows a
// folder; then its accept button is pressed.
std::pair<std::string, std::string> accept_as_shown() {
    std::pair<std::string, std::string> shown;
    const auto read = [&] {
        test::run_on_loop(nullptr, [&] {
            auto* dialog = mapped_file_dialog();
            if (dialog == nullptr) return;
            gchar* folder = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(dialog));
            gchar* name = gtk_file_chooser_get_current_name(GTK_FILE_CHOOSER(dialog));
            if (folder != nullptr && name != nullptr) shown = {folder, name};
            g_free(folder);
            g_free(name);
        });
        return !shown.first.empty();
    };
    EXPECT_TRUE(test::eventually(read, 30s));
    test::run_on_loop(nullptr, [] {
        if (auto* dialog = mapped_file_dialog()) {
            gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
        }
    });
    return shown;
}

TEST_F(AppWindowTest, ASaveNameAskedForAgainOpensInItsFolder) {
    const fs::path folder = install_ / "Tải về";
    fs::create_directories(folder);
    AppWindow window({.title = std::string(kTitle), .address = "about:blank"});
    auto dialogs = window.dialogs();
    std::pair<std::string, std::string> shown;
    std::optional<std::string> saved;
    auto driver = std::async(std::launch::async, [&] {
        auto chosen = std::async(std::launch::async, [&] {
            return dialogs->pick_save((folder / "bản sao.png").string());
        });
        saved = answered(chosen, *dialogs, [&] { shown = accept_as_shown(); });
        dialogs->close();
    });
    window.run();
    driver.get();
    EXPECT_EQ(shown, std::pair(folder.string(), std::string("bản sao.png")));
    EXPECT_EQ(saved, (folder / "bản sao.png").string());
}

// The packaged program on the test's display, from an install folder of the test's own.
class PackagedWindowTest : public AppWindowTest {
protected:
    void SetUp() override {
        AppWindowTest::SetUp();
        fs::create_symlink(CORVANE_PACKAGED_PROGRAM, install_ / "corvane");
    }
    platform::Command start(std::vector<std::pair<std::string, std::string>> env = {}) const {
        env.emplace_back("CORVANE_PORT", std::to_string(port_));
        return {.argv = {(install_ / "corvane").string()}, .env = std::move(env)};
    }
    std::string log() const {
        const auto file = install_ / "data" / "app.log";
        return fs::exists(file) ? test::read_file(file) : "";
    }

    // The program's window, once it shows.
    std::string window_id() const {
        return x_tool(
            {"xdotool", "search", "--sync", "--onlyvisible", "--name", "^Pivra Video Zelbar$"});
    }

    // Starts the program, which is to give `reason` in its log and serve the page in a browser
    // window on its own server, then ends that browser and with it the program.
    void expect_browser_window_for(const std::string& reason) const {
        platform::Process program(
            start({{"PATH", (test::fixtures() / "bin").string() + ":" + std::getenv("PATH")}}));
        ASSERT_TRUE(test::eventually([&] { return log().find(reason) != std::string::npos; }, 60s))
            << log();
        const auto profile = install_ / "data" / "appwindow";
        ASSERT_TRUE(
            test::eventually([&] { return !platform::profile_processes(profile).empty(); }, 60s));
        EXPECT_EQ(test::HttpClient(port_).get("/api/status").status, 200);
        test::end_browsers_of(profile);
        EXPECT_EQ(program.wait_for(60s), 0) << log();
    }

    const int port_ = engine::chrome::free_port();
};

// The id xdotool prints for the window that has the keyboard focus.
std::string focused() {
    return platform::run({.argv = {"xdotool", "getwindowfocus"}}, 30s).out;
}

// Asks the window to close, as a window manager's close button does.
void ask_to_close(const std::string& display, unsigned long window) {
    Display* x = XOpenDisplay(display.c_str());
    ASSERT_NE(x, nullptr);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(x, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(x, window, False, NoEventMask, &event);
    XCloseDisplay(x);
}

void focus_nothing(const std::string& display) {
    Display* x = XOpenDisplay(display.c_str());
    ASSERT_NE(x, nullptr);
    XSetInputFocus(x, PointerRoot, RevertToPointerRoot, CurrentTime);
    XCloseDisplay(x);
}

TEST_F(PackagedWindowTest, ASecondStartFocusesTheFirstAndClosingItEndsTheProgram) {
    platform::Process first(start());
    const std::string window = window_id();
    ASSERT_FALSE(window.empty());
    ASSERT_TRUE(test::eventually([&] { return api::port_busy(port_); }, 30s));

    focus_nothing(xvfb_.display());
    ASSERT_NE(focused(), window);
    const auto second = platform::run(start(), 60s);
    EXPECT_EQ(second.exit_code, 0);
    EXPECT_EQ(focused(), window);
    EXPECT_THAT(log(), ::testing::Not(::testing::HasSubstr("đang chạy rồi")));

    ask_to_close(xvfb_.display(), std::stoul(window));
    EXPECT_EQ(first.wait_for(60s), 0) << log();
    EXPECT_FALSE(api::port_busy(port_));
}

// The width and height of each icon that `window` carries for the window manager.
std::vector<std::pair<long, long>> icon_sizes(const std::string& display, unsigned long window) {
    std::vector<std::pair<long, long>> sizes;
    Display* connection = XOpenDisplay(display.c_str());
    if (connection == nullptr) return sizes;
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long left = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(connection, window, XInternAtom(connection, "_NET_WM_ICON", False), 0,
                           1L << 20, False, AnyPropertyType, &type, &format, &count, &left,
                           &data) == Success &&
        data != nullptr) {
        // Each icon: its width, its height, then its pixels; Xlib hands 32-bit items as longs.
        const auto* items = reinterpret_cast<const long*>(data);
        for (unsigned long at = 0; at + 1 < count; at += 2 + items[at] * items[at + 1]) {
            sizes.emplace_back(items[at], items[at + 1]);
        }
        XFree(data);
    }
    XCloseDisplay(connection);
    return sizes;
}

TEST_F(PackagedWindowTest, TheWindowCarriesTheProgramsIconInBothSizes) {
    platform::Process program(start());
    const std::string window = window_id();
    ASSERT_FALSE(window.empty());
    std::vector<std::pair<long, long>> sizes;
    EXPECT_TRUE(test::eventually(
        [&] { return !(sizes = icon_sizes(xvfb_.display(), std::stoul(window))).empty(); }, 60s));
    EXPECT_THAT(sizes, ::testing::UnorderedElementsAre(std::pair(256L, 256L), std::pair(32L, 32L)));
    ask_to_close(xvfb_.display(), std::stoul(window));
    EXPECT_EQ(program.wait_for(60s), 0) << log();
}

// The previous instance, on another port, still holds the data folder when the restart after
// an update begins: the restart waits until it has ended, then opens.
TEST_F(PackagedWindowTest, AfterAnUpdateTheStartWaitsForThePreviousInstanceToLeave) {
    const int previous_port = engine::chrome::free_port();
    platform::Process previous({.argv = {(install_ / "corvane").string(), "--server"},
                                .env = {{"CORVANE_PORT", std::to_string(previous_port)}}});
    ASSERT_TRUE(test::eventually([&] { return api::port_busy(previous_port); }, 60s));
    auto restart = start();
    restart.argv.push_back("--after-update");
    platform::Process restarted(restart);
    // Its start banner follows the previous one's: it has found the data folder taken.
    const auto banners = [&] {
        const std::string text = log();
        std::size_t count = 0;
        for (auto at = text.find(" mở app ====="); at != std::string::npos;
             at = text.find(" mở app =====", at + 1))
            ++count;
        return count;
    };
    ASSERT_TRUE(test::eventually([&] { return banners() == 2; }, 60s)) << log();
    ::kill(previous.pid(), SIGTERM);
    EXPECT_EQ(previous.wait_for(60s), 0);

    const std::string window = window_id();
    ASSERT_FALSE(window.empty());
    EXPECT_THAT(log(), ::testing::Not(::testing::HasSubstr("đang chạy rồi")));
    ask_to_close(xvfb_.display(), std::stoul(window));
    EXPECT_EQ(restarted.wait_for(60s), 0) << log();
}

TEST_F(PackagedWindowTest, WithoutADisplayTheBrowserWindowTakesOverOnTheSameServer) {
    ::unsetenv("DISPLAY");
    expect_browser_window_for(
        "Mở giao diện bằng trình duyệt vì: cửa sổ app lỗi: không mở được màn hình");
}

TEST_F(PackagedWindowTest, WithoutItsWindowModuleTheBrowserWindowTakesOver) {
    // A copy of the program alone: nothing beside it to load the window from.
    fs::remove(install_ / "corvane");
    fs::copy_file(CORVANE_PACKAGED_PROGRAM, install_ / "corvane");
    expect_browser_window_for(
        "Mở giao diện bằng trình duyệt vì: cửa sổ app lỗi: không nạp được thư viện cửa sổ: " +
        (fs::canonical(install_.path()) / "libcorvane-window.so").string());
}

}  // namespace
}  // namespace corvane::launcher
