// Many tasks across many accounts: limits, file names, numbering and counts at the end; and
// quota routing across exhausted accounts.
#include "db/store.hpp"
#include "runner_fixture.hpp"
#include "util/json_text.hpp"
#include "worker/naming.hpp"

#include <boost/json/array.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>

namespace corvane::worker {
namespace {

namespace fs = std::filesystem;
using test::FakeFile;
using test::Outcome;

struct AccountLimits {
    std::string name;
    int image_threads;
    int video_threads;
};

// C takes no videos and D no images, so zero limits are covered too. Together the accounts offer 8
// image and 7 video threads, well above the total of 6 set below, which makes that total the limit
// that binds.
const std::vector<AccountLimits> kAccounts{
    {"A", 2, 1}, {"B", 1, 2}, {"C", 3, 0}, {"D", 0, 2}, {"E", 2, 2}};

// The parameter is the account_mode setting, so the whole soak runs once for each mode.
class Soak : public test::RunnerTest, public ::testing::WithParamInterface<std::string> {};

std::string padded(std::int64_t seq) {
    std::string text = std::to_string(seq);
    // 7 becomes 007 and 1234 stays as it is. The size check keeps the unsigned subtraction from
    // wrapping on longer numbers.
    return std::string(text.size() < 3 ? 3 - text.size() : 0, '0') + text;
}

TEST_P(Soak, TwoHundredTasksOnFiveAccounts) {
    set("account_mode", GetParam());
    set("max_total_threads", "6");
    std::vector<std::string> accounts;
    for (const auto& account : kAccounts) {
        accounts.push_back(add_account(account.name, account.image_threads, account.video_threads));
    }
    // Each project is paired with the folder expected for it: accents are dropped, and the spaces
    // and slash between words become a single underscore.
    const std::vector<std::pair<std::string, std::string>> projects{
        {add_project("Mặc định"), "Mac_dinh"},
        {add_project("Dự án mới"), "Du_an_moi"},
        {add_project("Phở bò / Bún chả"), "Pho_bo_Bun_cha"}};
    const fs::path out = install_.path() / "out";
    // Files already there: a name taken, and a video number in use.
    fs::create_directories(out / "Mac_dinh");
    // Takes the name of the very first task, whose image must then be saved with "_lan2".
    test::write_file(out / "Mac_dinh" / "Mac_dinh_001.png", "old");
    fs::create_directories(out / "Du_an_moi");
    // Number 3 is in use here, so this project's videos are expected to start at 4.
    test::write_file(out / "Du_an_moi" / "3. cũ.mp4", "old");

    struct Planned {
        std::string id;
        std::string kind;
        std::string folder;
        std::int64_t seq;
        int files;
        std::string prompt;
    };
    std::vector<Planned> planned;
    const std::vector<std::string> kinds{"image", "video", "image", "remix"};
    // Projects repeat every 3 tasks, kinds every 4 and double results every 5, so the combinations
    // mix. Task 0 is an image with two files in the first project, which joins the taken name with
    // the two-file case.
    for (int i = 0; i < 200; ++i) {
        const auto& [project, folder] = projects[static_cast<std::size_t>(i % 3)];
        const std::string kind = kinds[static_cast<std::size_t>(i % 4)];
        const int files = i % 5 == 0 ? 2 : 1;
        const std::string prompt = "Cảnh " + std::to_string(i) + ": hoa/lá";
        // A remix delivers a video, so it is numbered and counted with the videos.
        const FakeFile file = kind == "image" ? test::png_file() : test::video_file();
        // Replies are looked up by prompt, and the number inside each prompt keeps them apart.
        muse.script_prompt(
            prompt,
            {test::files(std::vector<FakeFile>(static_cast<std::size_t>(files), file), 1 + i % 7)});
        const auto id = add_task(project, kind, prompt);
        planned.push_back({id, kind, folder, task(id).integer("seq"), files, prompt});
    }

    ASSERT_TRUE(run_queue());

    // The limits held, and the total was reached.
    EXPECT_EQ(muse.high_water_total(), 6);
    for (std::size_t a = 0; a < accounts.size(); ++a) {
        EXPECT_LE(muse.high_water(accounts[a], "image"), kAccounts[a].image_threads);
        EXPECT_LE(muse.high_water(accounts[a], "video"), kAccounts[a].video_threads);
    }

    // Every task done under its expected names; videos numbered in prompt order per project.
    std::map<std::string, std::int64_t> next_video{
        {"Mac_dinh", 1}, {"Du_an_moi", 4}, {"Pho_bo_Bun_cha", 1}};
    int images = 0, videos = 0;
    for (const auto& t : planned) {
        const auto row = task(t.id);
        ASSERT_EQ(row.text("status"), "done") << t.prompt << ": " << row.text("message");
        std::vector<std::string> names;
        if (t.kind == "image") {
            images += t.files;
            const std::string stem = t.folder + "/" + t.folder + "_" + padded(t.seq);
            // Only the first file of that task is renamed: Mac_dinh_001_lan2.png stands beside
            // Mac_dinh_001_2.png, whose name was free.
            const bool taken = t.folder == "Mac_dinh" && t.seq == 1;
            names.push_back(stem + (taken ? "_lan2" : "") + ".png");
            if (t.files == 2) names.push_back(stem + "_2.png");
        } else {
            videos += t.files;
            // The plan is in the order the tasks were added, so this counter expects numbers by
            // prompt order and not by which run finished first.
            const std::int64_t n = next_video[t.folder]++;
            EXPECT_EQ(row.integer("out_no"), n);
            // The title comes from the worker's own helper, so this checks the number and layout
            // around it, not the rule for titles.
            const std::string title = ". " + prompt_title(t.prompt) + ".mp4";
            names.push_back(t.folder + "/" + std::to_string(n) + title);
            if (t.files == 2) names.push_back(t.folder + "/" + std::to_string(n) + "-2" + title);
        }
        boost::json::array expected;
        for (const auto& name : names)
            expected.emplace_back(name);
        // The column is compared as text, so the expected list has to be written in the same JSON
        // form.
        EXPECT_EQ(row.text("outputs"), util::json_text(expected, util::kJsonAscii));
        for (const auto& name : names)
            EXPECT_TRUE(fs::exists(out / name)) << name;
    }
    // Summed over all rows, so a run that passes midnight still adds up.
    const auto counts = db::one("SELECT SUM(images) i, SUM(videos) v FROM stats_daily");
    EXPECT_EQ(counts->integer("i"), images);
    EXPECT_EQ(counts->integer("v"), videos);
    EXPECT_EQ(log_count("[HỆ THỐNG] Đã chạy hết hàng chờ."), 1);
    // One submission per task: nothing was sent twice.
    EXPECT_EQ(static_cast<int>(muse.submits().size()), 200);
}

INSTANTIATE_TEST_SUITE_P(Modes, Soak, ::testing::Values("rotate", "sequential"));

class QuotaRouting : public test::RunnerTest {};

TEST_F(QuotaRouting, ExhaustedAccountsByTheSettings) {
    // When exhausted accounts may work, they still come after those with quota or usable tokens: B
    // leads with tokens on, C with tokens off. When they may not, A's follow-up waits, D gets
    // nothing, and B works only on its tokens.
    struct Case {
        std::string video_when_out;
        std::string use_topup;
        std::string follow_up;        // its account, "" when it stays queued
        std::string first_plain;      // the account of the first plain task
        std::set<std::string> plain;  // accounts that took plain tasks
    };
    // A exhausted, B on top-up tokens, C with quota, D exhausted.
    const std::vector<Case> cases{
        {"1", "1", "acc1", "acc2", {"acc2", "acc3", "acc4"}},
        {"1", "0", "acc1", "acc3", {"acc2", "acc3", "acc4"}},
        {"0", "1", "", "acc2", {"acc2", "acc3"}},
        {"0", "0", "", "acc3", {"acc3"}},
    };
    set("image_timeout", "100000");
    // Runs that never end hold their threads, so one pass shows the complete assignment.
    muse.set_default(test::never_ends());
    // With one image thread per account, each can take a single task. In the first case A is busy
    // with its follow-up, so the four plain tasks share B, C and D and one stays queued.
    add_account("A", 1, 1, {{"quota_pct", 100}});
    add_account("B", 1, 1, {{"quota_pct", 100}, {"topup_pct", 40}});
    add_account("C", 1, 1, {{"quota_pct", 30}});
    add_account("D", 1, 1, {{"quota_status", "EXHAUSTED"}});
    const auto project = add_project("P");
    for (const auto& c : cases) {
        set("video_when_out", c.video_when_out);
        set("use_topup", c.use_topup);
        // Resets what the runner carries over from the previous case, so each case starts from the
        // same point.
        on_loop([this] { runner._set_rr(0); });
        const auto follow =
            add_task(project, "image", "f", {{"account_id", "acc1"}, {"session_id", "s"}});
        std::vector<std::string> plain;
        for (int i = 0; i < 4; ++i)
            plain.push_back(add_task(project, "image", "p"));
        pass();
        // The map is copied on the loop thread, and the lookups below read that copy without
        // racing the runner.
        const auto meta = on_loop([this] { return runner.active().meta(); });
        const auto account_of = [&](const std::string& id) {
            // A task that was not launched has no entry and yields an empty account, which is how
            // a queued follow-up is expected in the table.
            return meta.contains(id) ? meta.at(id).first : std::string();
        };
        EXPECT_EQ(account_of(follow), c.follow_up) << c.video_when_out << c.use_topup;
        EXPECT_EQ(account_of(plain[0]), c.first_plain) << c.video_when_out << c.use_topup;
        std::set<std::string> used;
        for (const auto& id : plain) {
            if (!account_of(id).empty()) used.insert(account_of(id));
        }
        EXPECT_EQ(used, c.plain) << c.video_when_out << c.use_topup;
        runner.stop();
        // The next case needs all threads free, and rows are deleted only once no run can still
        // write to them.
        ASSERT_TRUE(wait_until([this] { return runner.active_count() == 0; }));
        db::x("DELETE FROM tasks");
    }
}

}  // namespace
}  // namespace corvane::worker
