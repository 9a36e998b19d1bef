// The settings routes over HTTP: reading, the save steps in their order with their log lines,
// the VPN settings reaching live clients, the output folder with and without moving its old
// entries (the program's own folders left, across a tmpfs and the work disk, a full disk),
// and the folder dialog hook.
#include "api/hooks.hpp"
#include "db/settings.hpp"
#include "db/store.hpp"
#include "platform/secrets.hpp"
#include "support/file_size_cap.hpp"
#include "support/second_file_system.hpp"
#include "task_api_fixture.hpp"
#include "util/async.hpp"
#include "version.hpp"

#include <gtest/gtest.h>
#include <boost/json/serialize.hpp>

#include <filesystem>

namespace corvane::api {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

std::string text(const json::value& v) {
    return std::string(v.as_string());
}

// Turning use_topup on logs exactly this line. It is shared because one test expects it both among
// the lines of a full save and once for each repeated save.
const std::string kUseTopupOn = "[TÀI KHOẢN] Cho phép dùng token bổ sung khi hết hạn mức tuần";

// The activity log's line for a move.
std::string move_line(int moved, int left) {
    // The counts are of top-level entries, so a folder with many files in it adds one. For
    // example, move_line(3, 1) is the line for three entries moved and one left.
    return "[HỆ THỐNG] Chuyển kết quả sang thư mục mới: đã chuyển " + std::to_string(moved) +
           " mục, để lại " + std::to_string(left) + " mục ở thư mục cũ";
}

// Each test starts with an existing, empty old_ folder as the output folder in force and with no
// log lines. The helpers fall into two groups: read, save, save_ok and save_moving go through
// HTTP, while stored, names_in and put look at the database or the disk directly, so a test can
// check what a request really did.
class SettingsRoutes : public test::TaskApiTest {
protected:
    void SetUp() override {
        TaskApiTest::SetUp();
        old_ = install_.path() / "out";
        fs::create_directories(old_);
        // Done last, so that lines written while the base fixture starts up are not counted by
        // log_lines().
        db::x("DELETE FROM logs");
    }

    void TearDown() override {
        // The dialog test installs a hook that holds a reference to one of its local variables,
        // which is gone by now. Both the hook and the key file path live outside the fixture and
        // would otherwise carry over into the next test.
        hooks().set_pick_folder({});
        platform::secrets::use_key_file({});
        TaskApiTest::TearDown();
    }

    json::object read() const {
        const auto reply = client().get("/api/settings");
        EXPECT_EQ(reply.status, 200) << reply.body;
        return reply.json().as_object();
    }
    test::HttpReply save(const json::object& body) const { return post("/api/settings", body); }
    // The body is compared whole, so this also proves that no move was answered: a reply with
    // "moved" or "left_entries" in it fails here. Tests that ask for a move but expect none rely
    // on that.
    void save_ok(const json::object& body) const {
        const auto reply = save(body);
        EXPECT_EQ(reply.status, 200) << json::serialize(body) << ": " << reply.body;
        EXPECT_EQ(reply.body, R"({"ok":true})");
    }
    // Saves with a move, which answers its counts and the entries it left, by name.
    struct Moved {
        int moved = -1;
        // File names only, sorted, so that expectations need neither full paths nor the order in
        // which the server met the entries.
        std::vector<std::string> left;
        bool operator==(const Moved&) const = default;
    };
    // Takes the body by value, since it adds move_old to it. Use it only where a move is expected:
    // the plain {"ok":true} answer has no "moved" field, and at() would throw.
    Moved save_moving(json::object body) const {
        body["move_old"] = true;
        const auto reply = save(body);
        EXPECT_EQ(reply.status, 200) << json::serialize(body) << ": " << reply.body;
        // Kept in a variable of its own because the reference below points into it.
        const auto answer_text = reply.json();
        const auto& answer = answer_text.as_object();
        EXPECT_EQ(answer.at("ok"), true);
        Moved got{.moved = static_cast<int>(answer.at("moved").as_int64()), .left = {}};
        for (const auto& entry : answer.at("left_entries").as_array())
            got.left.push_back(fs::path(text(entry)).filename().string());
        std::sort(got.left.begin(), got.left.end());
        // The reply gives both a count and a list of what was left; the two must agree.
        EXPECT_EQ(answer.at("left").as_int64(), static_cast<std::int64_t>(got.left.size()));
        return got;
    }

    // A file with `text` at `path`, its folders made.
    static void put(const fs::path& path, const std::string& text = "x") {
        fs::create_directories(path.parent_path());
        test::write_file(path, text);
    }
    static std::vector<std::string> names_in(const fs::path& folder) {
        std::vector<std::string> names;
        // A missing folder reads as an empty one, so a test that cares about the difference has to
        // check fs::exists as well.
        if (!fs::exists(folder)) return names;
        for (const auto& entry : fs::directory_iterator(folder))
            names.push_back(entry.path().filename().string());
        // Directory order is unspecified, so the names are sorted by bytes. Capitals come before
        // small letters, which is why "Biển" stands before "a.png" in the expected lists.
        std::sort(names.begin(), names.end());
        return names;
    }
    // Reads the table itself and not the route, in key order, so that two snapshots taken around a
    // request compare equal only if no row was added, removed or changed.
    std::vector<std::pair<std::string, std::string>> stored() const {
        std::vector<std::pair<std::string, std::string>> rows;
        for (const auto& row : db::q("SELECT key, value FROM settings ORDER BY key"))
            rows.emplace_back(row.text("key"), row.text("value"));
        return rows;
    }

    fs::path old_;
};

TEST_F(SettingsRoutes, ReadingGivesEverySettingThenWhatThePageShowsBeside) {
    // lang stands for a setting that is stored but has no entry in the defaults. It has to show up
    // after them.
    db::set_setting("lang", "en");
    const auto view = read();
    std::vector<std::string> keys;
    for (const auto& [key, value] : view)
        keys.emplace_back(key);
    // The four are lang and the three computed fields at the end. This is an ASSERT because the
    // code below indexes keys and moves iterators by these amounts.
    ASSERT_GE(keys.size(), db::DEFAULTS.size() + 4);
    // The order is part of what is checked: the reply begins with the defaults, in the order of
    // their table.
    for (std::size_t i = 0; i < db::DEFAULTS.size(); ++i)
        EXPECT_EQ(keys[i], db::DEFAULTS[i].key);
    EXPECT_NE(std::find(keys.begin() + db::DEFAULTS.size(), keys.end(), "lang"), keys.end());
    EXPECT_EQ(std::vector<std::string>(keys.end() - 3, keys.end()),
              (std::vector<std::string>{"output_dir_effective", "version", "stats_active"}));
    EXPECT_EQ(view.at("lang"), "en");
    EXPECT_EQ(text(view.at("output_dir")), old_.string());
    EXPECT_EQ(text(view.at("output_dir_effective")), old_.string());
    EXPECT_EQ(view.at("max_retries"), "1");
    EXPECT_EQ(view.at("touch_vpn"), "1");
    EXPECT_EQ(text(view.at("version")), paths::VERSION);
    EXPECT_EQ(view.at("stats_active"), false);
    // "ok" belongs to the answers of a save; reading gives the settings alone.
    EXPECT_FALSE(view.contains("ok"));
}

TEST_F(SettingsRoutes, AnEmptySaveChangesNothing) {
    const auto before = stored();
    save_ok({});
    // move_old is an instruction and not a setting: sent alone it moves nothing, logs nothing and
    // leaves no row behind.
    save_ok({{"move_old", true}});
    EXPECT_EQ(stored(), before);
    EXPECT_TRUE(log_lines().empty());
}

TEST_F(SettingsRoutes, StepsRunInTheirOrderAndTheSwitchesLogEachTime) {
    for (const bool on : {true, false}) {
        db::x("DELETE FROM logs");
        // The keys are deliberately not in the order of the expected lines. video_when_out comes
        // last here but logs first, and use_topup comes first but logs last, so the order is the
        // route's own and not that of the request.
        save_ok({{"use_topup", on},
                 {"touch_vpn", on},
                 {"tour_done", on},
                 {"stats_enabled", on},
                 {"vpn_location", "random"},
                 {"video_when_out", on}});
        // Four lines for six fields: tour_done and stats_enabled are stored silently. Adjacent
        // literals join into one string, so a comma, not a line break, ends each expected line.
        const std::vector<std::string> lines =
            on ? std::vector<
                     std::string>{"[TÀI KHOẢN] Hết hạn mức và token vẫn tạo ảnh & video (chậm hơn)",
                                  "[VPN] Vị trí VPN: mỗi tài khoản một nơi ngẫu nhiên — áp dụng từ "
                                  "tác vụ kế "
                                  "tiếp",
                                  "[VPN] Bật Touch VPN cho Chrome tài khoản (tài khoản có proxy "
                                  "thì không dùng "
                                  "VPN) — áp dụng từ tác vụ kế tiếp",
                                  kUseTopupOn}
               : std::vector<std::string>{
                     "[TÀI KHOẢN] Hết hạn mức và token thì dừng tài khoản",
                     "[VPN] Vị trí VPN: mỗi tài khoản một nơi ngẫu nhiên — áp dụng từ tác vụ kế "
                     "tiếp",
                     "[VPN] Tắt Touch VPN — đóng/mở lại Chrome của tài khoản (Làm mới phiên) để "
                     "gỡ hẳn",
                     "[TÀI KHOẢN] Không dùng token bổ sung — hết hạn mức tuần là dừng tài khoản"};
        EXPECT_EQ(log_lines(), lines);
        for (const auto* key :
             {"use_topup", "touch_vpn", "tour_done", "stats_enabled", "video_when_out"}) {
            EXPECT_EQ(db::get_setting(key), on ? "1" : "0") << key;
        }
    }
    db::x("DELETE FROM logs");
    // The loop ended with the switch off, so the first save changes it and the second does not.
    // Both must log.
    save_ok({{"use_topup", true}});
    save_ok({{"use_topup", true}});
    EXPECT_EQ(log_lines(), (std::vector<std::string>{kUseTopupOn, kUseTopupOn}));
}

TEST_F(SettingsRoutes, NumbersAreStoredAsWholeNumbersOfZeroOrMore) {
    // Negative numbers are raised to zero rather than refused: -2 is stored as "0". A large value
    // such as 100000 is kept as it is.
    const std::vector<std::pair<std::int64_t, std::string>> cases{
        {-2, "0"}, {0, "0"}, {100000, "100000"}};
    for (const auto& [given, text] : cases) {
        save_ok({{"max_retries", given}, {"image_timeout", given}, {"video_timeout", given}});
        for (const auto* key : {"max_retries", "image_timeout", "video_timeout"})
            EXPECT_EQ(db::get_setting(key), text) << key;
    }
    const auto before = stored();
    // A fraction, a string for a switch and a string for a number are all refused. The third body
    // has a good image_timeout before the bad field, so it shows that the whole request is checked
    // before anything is stored.
    for (const json::object& bad :
         {json::object{{"max_retries", 1.5}}, json::object{{"use_topup", "1"}},
          json::object{{"image_timeout", 5}, {"video_timeout", "x"}}}) {
        EXPECT_EQ(save(bad).status, 422) << json::serialize(bad);
    }
    EXPECT_EQ(stored(), before);
}

TEST_F(SettingsRoutes, VpnSettingsReachTheLiveClients) {
    const std::string a = add_account("A");
    const std::string b = add_account("B");
    // A save can reach only clients that exist, so one is made for each account first. This is
    // done on the runtime's loop and not on the test's own thread.
    util::run_on_loop(runtime().loop, [&] {
        runner().client(a);
        runner().client(b);
    });
    struct Case {
        std::string given;
        std::string stored;
        std::string label;
    };
    // Location names must match in case as well. "australia - sydney" is not recognised and is
    // stored as "", the automatic choice, while "Australia - Sydney" is stored unchanged. Neither
    // is an error to the caller.
    const std::vector<Case> cases{
        {"random-us", "random-us", "mỗi tài khoản một nơi ngẫu nhiên ở Mỹ"},
        {"australia - sydney", "", "Touch VPN tự chọn (Best Choice)"},
        {"Australia - Sydney", "Australia - Sydney", "Australia - Sydney"},
        {"", "", "Touch VPN tự chọn (Best Choice)"},
    };
    // The expected third field of FakeVpn, which goes up by one with each save that touches the
    // VPN: 1 after "random-us", 4 after the last location, and 5 once Touch VPN is switched off
    // below.
    int forgotten = 0;
    for (const auto& c : cases) {
        db::x("DELETE FROM logs");
        save_ok({{"vpn_location", c.given}});
        ++forgotten;
        EXPECT_EQ(db::get_setting("vpn_location"), c.stored);
        EXPECT_EQ(log_lines(), std::vector<std::string>{"[VPN] Vị trí VPN: " + c.label +
                                                        " — áp dụng từ tác vụ kế tiếp"});
        for (const auto& id : {a, b})
            EXPECT_EQ(muse.vpn(id), (test::FakeVpn{true, c.stored, forgotten})) << c.given;
    }
    db::x("DELETE FROM logs");
    save_ok({{"touch_vpn", false}});
    EXPECT_EQ(db::get_setting("touch_vpn"), "0");
    // The location is still "" from the last case; switching off changes the first field and
    // raises the counter once more.
    for (const auto& id : {a, b})
        EXPECT_EQ(muse.vpn(id), (test::FakeVpn{false, "", forgotten + 1}));
    EXPECT_EQ(log_lines().size(), 1u);
}

TEST_F(SettingsRoutes, TheOutputFolderIsTrimmedMadeAbsoluteAndCreated) {
    // Only spaces count as empty, which means the default folder. Without a move it is named as
    // the effective folder but not yet created.
    save_ok({{"output_dir", "   "}});
    EXPECT_EQ(db::get_setting("output_dir"), "");
    EXPECT_FALSE(fs::exists(p().DEFAULT_OUTPUT));
    EXPECT_EQ(text(read().at("output_dir_effective")), p().DEFAULT_OUTPUT.string());

    // The outer spaces go and the one inside the name stays. A relative path is resolved against
    // BASE, and the missing parent folder is made too.
    save_ok({{"output_dir", " kết quả/phim "}});
    const fs::path made = p().BASE / "kết quả" / "phim";
    EXPECT_EQ(db::get_setting("output_dir"), made.string());
    EXPECT_TRUE(fs::is_directory(made));
    EXPECT_TRUE(log_lines().empty());

    // A file stands where the folder would go: the user is told what to do, and nothing of
    // the request is stored.
    put(install_.path() / "file");
    // A regular file as a parent makes creation fail for every user. A folder without write
    // permission would not stop a test run as root.
    const fs::path impossible = install_.path() / "file" / "x";
    const auto reply = save({{"output_dir", impossible.string()}, {"max_retries", 7}});
    EXPECT_EQ(reply.status, 400) << reply.body;
    EXPECT_EQ(text(reply.json().at("detail")),
              "Không tạo được thư mục " + impossible.string() +
                  " — hãy chọn thư mục khác, ở nơi bạn có quyền ghi");
    EXPECT_EQ(db::get_setting("output_dir"), made.string());
    EXPECT_EQ(db::get_setting("max_retries"), "1");
}

// Only top-level entries are moved, and one whose name is already taken in the new folder stays
// behind whole. Here that is "same", which exists on both sides with different files in it.
TEST_F(SettingsRoutes, MovingTheOldEntriesNeverMergesOrOverwrites) {
    const fs::path fresh = install_.path() / "new";
    put(old_ / "a.png", "a");
    put(old_ / "Biển" / "1.png", "1");
    put(old_ / "same" / "old.png", "old");
    put(fresh / "same" / "new.png", "new");
    // A relative link next to its target. It must arrive as a link with the same text, not as a
    // copy of a.png.
    fs::create_symlink("a.png", old_ / "link.png");

    // Without move_old the new folder comes into force and the old entries stay where they are.
    save_ok({{"output_dir", fresh.string()}});
    EXPECT_EQ(names_in(fresh), (std::vector<std::string>{"same"}));

    // Back to the old folder, since a move happens only when the setting changes from one folder
    // to another.
    save_ok({{"output_dir", old_.string()}});
    // The three moved are a.png, "Biển" and link.png; "same" is left. The other field of the
    // request is stored along with the move.
    EXPECT_EQ(save_moving({{"output_dir", fresh.string()}, {"max_retries", 3}}),
              (Moved{.moved = 3, .left = {"same"}}));
    EXPECT_EQ(names_in(fresh), (std::vector<std::string>{"Biển", "a.png", "link.png", "same"}));
    EXPECT_EQ(test::read_file(fresh / "Biển" / "1.png"), "1");
    EXPECT_EQ(fs::read_symlink(fresh / "link.png"), "a.png");
    EXPECT_EQ(names_in(fresh / "same"), (std::vector<std::string>{"new.png"}));
    EXPECT_EQ(names_in(old_), (std::vector<std::string>{"same"}));
    EXPECT_EQ(names_in(old_ / "same"), (std::vector<std::string>{"old.png"}));
    EXPECT_EQ(db::get_setting("max_retries"), "3");
    // One line in all: the two plain changes of folder before the move logged nothing.
    EXPECT_EQ(log_lines(), std::vector<std::string>{move_line(3, 1)});
}

TEST_F(SettingsRoutes, NothingMovesUnlessTheFolderChangesToAnother) {
    put(old_ / "a.png");
    // The same folder written otherwise, moving asked for without a folder, and no moving.
    for (const json::object& body :
         {json::object{{"output_dir", old_.string() + "/"}, {"move_old", true}},
          json::object{{"output_dir", (old_ / ".." / "out").string()}, {"move_old", true}},
          json::object{{"move_old", true}},
          json::object{{"output_dir", (install_.path() / "other").string()}}}) {
        // The plain answer expected here shows that the first three bodies did not count as a move
        // at all, not even as one of zero entries.
        save_ok(body);
        EXPECT_EQ(names_in(old_), (std::vector<std::string>{"a.png"})) << json::serialize(body);
        // Puts the old folder back in force, so that each body starts from the same state.
        save_ok({{"output_dir", old_.string()}});
    }
    // An old folder that does not exist: the new one is stored all the same.
    db::set_setting("output_dir", (install_.path() / "missing").string());
    // The missing folder was written to the table directly, because saving it through the route
    // would have created it. With nothing to move, the answer carries no counts.
    save_ok({{"output_dir", (install_.path() / "other").string()}, {"move_old", true}});
    EXPECT_EQ(db::get_setting("output_dir"), (install_.path() / "other").string());
}

TEST_F(SettingsRoutes, AFolderInsideTheOldOneTakesEverythingElse) {
    put(old_ / "a.png");
    put(old_ / "sub" / "b.png");
    // The target lies two levels down, inside an entry of the folder being emptied.
    const fs::path inner = old_ / "sub" / "inner";
    // "sub" cannot be moved into a folder within itself, so it stays whole, b.png included. Only
    // a.png goes.
    EXPECT_EQ(save_moving({{"output_dir", inner.string()}}), (Moved{.moved = 1, .left = {"sub"}}));
    EXPECT_EQ(names_in(inner), (std::vector<std::string>{"a.png"}));
    EXPECT_EQ(names_in(old_), (std::vector<std::string>{"sub"}));
    EXPECT_EQ(names_in(old_ / "sub"), (std::vector<std::string>{"b.png", "inner"}));
    EXPECT_EQ(db::get_setting("output_dir"), inner.string());
}

TEST_F(SettingsRoutes, ResettingToTheDefaultMakesItAndMovesIntoIt) {
    put(old_ / "a.png");
    // Makes sure that the folder found afterwards was created by this save.
    ASSERT_FALSE(fs::exists(p().DEFAULT_OUTPUT));
    EXPECT_EQ(save_moving({{"output_dir", ""}}), (Moved{.moved = 1, .left = {}}));
    // The setting stays empty and does not become the default's path, even though files were moved
    // there.
    EXPECT_EQ(db::get_setting("output_dir"), "");
    EXPECT_EQ(names_in(p().DEFAULT_OUTPUT), (std::vector<std::string>{"a.png"}));
    EXPECT_TRUE(names_in(old_).empty());
}

TEST_F(SettingsRoutes, TheProgramsFoldersStayAndAreReported) {
    // A home folder that holds the secret key's folder.
    const fs::path home = install_.path() / "home";
    const fs::path key = home / ".config" / "corvane" / "secret.key";
    // Places the secret key below the folder about to be used for output, so that a move of
    // everything would carry the key away.
    platform::secrets::use_key_file(key);
    put(key, "key");
    put(home / "Biển" / "1.png");
    const fs::path fresh = install_.path() / "new";
    save_ok({{"output_dir", home.string()}});
    // The key is two folders below .config, yet the whole top-level entry stays and is reported.
    // "Biển", which has nothing to do with the program, is moved.
    EXPECT_EQ(save_moving({{"output_dir", fresh.string()}}),
              (Moved{.moved = 1, .left = {".config"}}));
    EXPECT_EQ(names_in(fresh), std::vector<std::string>{"Biển"});
    EXPECT_EQ(test::read_file(key), "key");

    // The install folder itself, with the program and its live data folder in it.
    put(install_.path() / "corvane", "program");
    put(install_.path() / "Mac_dinh" / "1.png");
    // Taken after every file is in place, so it lists all that the move must leave, in the sorted
    // order that save_moving returns.
    const auto program = names_in(install_.path());
    // Outside the install folder, since a target within it would add an entry to the listing
    // compared below.
    const test::TempDir elsewhere;
    save_ok({{"output_dir", install_.path().string()}});
    // The first half of the test logged a move of its own.
    db::x("DELETE FROM logs");
    // Nothing is moved, not even the image folder just added, but the request still succeeds and
    // the new folder comes into force.
    EXPECT_EQ(save_moving({{"output_dir", elsewhere.path().string()}}),
              (Moved{.moved = 0, .left = program}));
    EXPECT_EQ(names_in(install_.path()), program);
    EXPECT_TRUE(names_in(elsewhere.path()).empty());
    EXPECT_EQ(test::read_file(install_.path() / "corvane"), "program");
    EXPECT_EQ(db::get_setting("output_dir"), elsewhere.path().string());
    EXPECT_EQ(log_lines(),
              std::vector<std::string>{move_line(0, static_cast<int>(program.size()))});
}

TEST_F(SettingsRoutes, MovingAcrossFileSystemsCopiesThenRemoves) {
    // A rename cannot cross from one file system to another, so this mount forces the move to copy
    // the entries and then remove them.
    const test::SecondFileSystem ram(install_.path() / "ram");
    if (!ram.ready()) GTEST_SKIP() << "no second file system: " << ram.why_not();
    put(old_ / "Biển" / "1.png", "một");
    put(old_ / "Biển" / "sâu" / "2.png", "hai");
    fs::create_symlink("1.png", old_ / "Biển" / "link.png");
    put(old_ / "a.png", "a");
    const fs::path fresh = ram.path() / "out";

    // Two entries, although four items sit below them: "Biển" counts once, whatever it holds.
    EXPECT_EQ(save_moving({{"output_dir", fresh.string()}}), (Moved{.moved = 2, .left = {}}));
    EXPECT_EQ(db::get_setting("output_dir"), fresh.string());
    EXPECT_TRUE(names_in(old_).empty());
    EXPECT_EQ(names_in(fresh), (std::vector<std::string>{"Biển", "a.png"}));
    EXPECT_EQ(test::read_file(fresh / "Biển" / "sâu" / "2.png"), "hai");
    // The copy must recreate the link with its relative target and not follow it, or the image
    // would be there twice.
    EXPECT_EQ(fs::read_symlink(fresh / "Biển" / "link.png"), "1.png");
    EXPECT_EQ(log_lines(), std::vector<std::string>{move_line(2, 0)});
}

TEST_F(SettingsRoutes, AMoveThatFillsTheDiskKeepsTheOldFolderWhole) {
    // A small tmpfs to fill; where none can be mounted, another file system and a cap on the
    // size of the files written meanwhile.
    std::optional<test::SecondFileSystem> ram(std::in_place, install_.path() / "ram", "1m");
    // Remembered before ram may be replaced, because it decides whether the size cap is needed.
    const bool small = ram->ready();
    // emplace destroys the first object before it builds the second, so both can use the same
    // mount path.
    if (!small) ram.emplace(install_.path() / "ram");
    if (!ram->ready()) GTEST_SKIP() << "no second file system: " << ram->why_not();
    put(old_ / "Lớn" / "0.txt", "nhỏ");
    // 2 << 20 is 2 MiB, twice what either limit allows. The small file beside it fits, so the
    // failure can come after part of "Lớn" has been copied.
    put(old_ / "Lớn" / "1.bin", std::string(2 << 20, 'x'));
    put(old_ / "a.png", "a");
    const fs::path fresh = ram->path() / "out";

    std::optional<test::FileSizeCap> cap;
    // On a file system with room to spare, a cap of 1 MiB per file stops the 2 MiB copy instead.
    if (!small) cap.emplace(1 << 20);
    const auto reply =
        save({{"output_dir", fresh.string()}, {"move_old", true}, {"max_retries", 9}});
    // Lifted as soon as the reply is in, so that the cap covers the save alone and not the checks.
    cap.reset();
    EXPECT_EQ(reply.status, 500) << reply.body;
    EXPECT_TRUE(
        text(reply.json().at("detail")).starts_with("Không chuyển được file sang thư mục mới"))
        << reply.body;
    // The old folder stays in force with everything in it, whichever entry came first; the
    // new one holds nothing, not even a partial copy; the later fields are not stored.
    EXPECT_EQ(db::get_setting("output_dir"), old_.string());
    EXPECT_EQ(db::get_setting("max_retries"), "1");
    EXPECT_TRUE(names_in(fresh).empty());
    EXPECT_EQ(names_in(old_), (std::vector<std::string>{"Lớn", "a.png"}));
    EXPECT_EQ(names_in(old_ / "Lớn"), (std::vector<std::string>{"0.txt", "1.bin"}));
    // The size is checked too, since a name in the listing would not reveal a file cut short.
    EXPECT_EQ(fs::file_size(old_ / "Lớn" / "1.bin"), 2u << 20);
    EXPECT_TRUE(log_lines().empty());
}

TEST_F(SettingsRoutes, TheFolderDialogAnswersItsChoiceWithoutStoringIt) {
    // With no hook installed there is no dialog to open, which is answered as an error and not as
    // an empty choice.
    const auto first = post("/api/settings/pick-output", nullptr);
    EXPECT_EQ(first.status, 400);
    EXPECT_EQ(first.body, R"({"detail":"Không mở được hộp thoại"})");

    std::optional<std::string> choice;
    // Captured by reference, so assigning choice below changes what the next request gets without
    // installing the hook again.
    hooks().set_pick_folder([&choice] { return choice; });
    // A dialog closed without a choice gives no value. That is still a success, with an empty
    // path.
    EXPECT_EQ(post("/api/settings/pick-output", nullptr).body, R"({"ok":true,"path":""})");
    choice = "/srv/kết quả";
    EXPECT_EQ(post("/api/settings/pick-output", nullptr).body,
              R"({"ok":true,"path":"/srv/kết quả"})");
    // The page has to send the chosen path in a save of its own before it takes effect.
    EXPECT_EQ(db::get_setting("output_dir"), old_.string());
}

}  // namespace
}  // namespace corvane::api
