// One task's run: sending or following, go-ahead replies, saving, and every way it can fail.
#include "db/store.hpp"
#include "engine/muse/errors.hpp"
#include "runner_fixture.hpp"
#include "util/clock.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

namespace corvane::worker {
namespace {

namespace fs = std::filesystem;
using test::Outcome;

// The kind defaults to a plain text answer, which the runner takes as Muse talking instead of
// making a file. Passing hopeless or error keeps the same text but sends the run down another
// path.
Outcome text_answer(std::string text, Outcome::Kind kind = Outcome::Kind::text) {
    return test::answer(kind, std::move(text));
}

class TaskRun : public test::RunnerTest {
protected:
    // The base set-up comes first because the project and the account are rows in what it
    // prepares. The project name shows up in every output path as Mac_dinh, its accents removed
    // and its space turned into an underscore, and the account name A is the [A] prefix of the log
    // lines.
    void SetUp() override {
        RunnerTest::SetUp();
        project = add_project("Mặc định");
        acc = add_account("A");
    }

    // One pass, then waits until every run it started has ended.
    void run_once() {
        // An ASSERT in a helper returns from the helper alone, so after a timed-out wait the test
        // body still goes on to its own checks.
        pass();
        ASSERT_TRUE(wait_until([this] { return runner.active_count() == 0; }));
    }

    fs::path out(const std::string& entry) const { return install_.path() / "out" / entry; }

    std::string project;
    std::string acc;
};

// The plain path from queued to done: send, save two files, update the task, the account, the log
// and the daily count.
TEST_F(TaskRun, AnImageTaskEndsDoneWithItsFiles) {
    muse.set_default(test::files({test::png_file(), test::png_file()}));
    // No out_no is given, so the file number comes from seq: 7 becomes 007, and the second file of
    // the same task adds _2.
    const auto id = add_task(project, "image", "Hoa mai", {{"seq", 7}});
    run_once();
    const auto row = task(id);
    EXPECT_EQ(row.text("status"), "done");
    EXPECT_EQ(row.integer("progress"), 100);
    EXPECT_EQ(row.text("message"), "Hoàn tất");
    EXPECT_EQ(row.text("outputs"),
              R"(["Mac_dinh/Mac_dinh_007.png", "Mac_dinh/Mac_dinh_007_2.png"])");
    EXPECT_TRUE(fs::exists(out("Mac_dinh/Mac_dinh_007_2.png")));
    // The session is made up by the fake Muse, so the expected value is read back from the
    // recorded submit.
    const std::string sid = muse.submits().at(0).session;
    EXPECT_EQ(row.text("session_id"), sid);
    EXPECT_EQ(row.text("last_session"), sid);
    EXPECT_EQ(row.text("last_account"), acc);
    // Attempts count failures, so a first-time success leaves 0.
    EXPECT_EQ(row.integer("attempts"), 0);
    EXPECT_EQ(account(acc).text("status"), "ok");
    EXPECT_EQ(log_lines().at(0), "[A] Tác vụ #7: đã gửi, chat " + sid.substr(0, 8));
    EXPECT_EQ(log_lines().at(1),
              "[A] ✅ Tác vụ #7 xong ảnh: Mac_dinh/Mac_dinh_007.png, Mac_dinh/Mac_dinh_007_2.png");
    // The daily count goes by files, not tasks: one task with two images adds 2.
    EXPECT_EQ(db::one("SELECT images FROM stats_daily")->integer("images"), 2);
    // The quota was never read, so a check follows.
    ASSERT_TRUE(
        wait_until([this] { return account(acc).opt_real("quota_checked_at").has_value(); }));
}

// A task that has a session_id but is not finished was already sent. The run must pick up that
// conversation without a submit, or Muse would do the same work twice.
TEST_F(TaskRun, ARunLeftByTheLastStartFollowsItsConversation) {
    muse.add_conversation(acc, "old-conversation", {});
    muse.set_default(test::files({test::video_file()}));
    const auto id =
        add_task(project, "remix", "Hoa sen",
                 {{"session_id", "old-conversation"}, {"account_id", acc}, {"out_no", 12}});
    run_once();
    EXPECT_TRUE(muse.submits().empty());
    EXPECT_EQ(task(id).text("status"), "done");
    // With out_no set, a video is named after that number and its prompt, here 12 and Hoa sen.
    EXPECT_EQ(task(id).text("outputs"), R"(["Mac_dinh/12. Hoa sen.mp4"])");
    EXPECT_EQ(log_lines().at(0), "[A] Theo dõi tiếp tác vụ #1 (chat old-conv)");
    EXPECT_EQ(db::one("SELECT videos FROM stats_daily")->integer("videos"), 1);
}

// A video goes from the page straight into its file, never whole in memory (an image is
// downloaded whole for its conversion). A taken name is never replaced.
TEST_F(TaskRun, VideosAreStreamedIntoTheirFiles) {
    const auto video = test::video_file();
    muse.set_default(test::files({video, video}));
    fs::create_directories(out("Mac_dinh"));
    // The first name is occupied before the run starts, which forces the first video to look for
    // another one.
    test::write_file(out("Mac_dinh/4. Hoa sen.mp4"), "kept");
    const auto id = add_task(project, "video", "Hoa sen", {{"out_no", 4}});
    run_once();
    EXPECT_EQ(task(id).text("status"), "done");
    // The two suffixes mean different things. The first video wanted "4. Hoa sen.mp4", found it
    // taken and got _lan2; the second video of the task is numbered 4-2, which was free.
    EXPECT_EQ(task(id).text("outputs"),
              R"(["Mac_dinh/4. Hoa sen_lan2.mp4", "Mac_dinh/4-2. Hoa sen.mp4"])");
    EXPECT_EQ(test::read_file(out("Mac_dinh/4. Hoa sen_lan2.mp4")), video.bytes);
    EXPECT_EQ(test::read_file(out("Mac_dinh/4. Hoa sen.mp4")), "kept");
    const auto calls = muse.calls(acc);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "download_to"), 2);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "download"), 0);
    // Nothing of the download is left under another name.
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(out("Mac_dinh")))
        ++files;
    // Three files are the kept one and the two videos; a partial file left behind would make it
    // four.
    EXPECT_EQ(files, 3u);
}

// cont_session differs from session_id: the task still has a message to send, but into an existing
// conversation. The files already there belong to earlier work and must not be saved again as
// results of this one.
TEST_F(TaskRun, AContinuationCountsOnlyNewFiles) {
    muse.add_conversation(acc, "cont", {test::png_file(), test::png_file()});
    const auto id =
        add_task(project, "image", "thêm", {{"cont_session", "cont"}, {"account_id", acc}});
    run_once();
    EXPECT_EQ(muse.submits().at(0).session, "cont");
    const auto row = task(id);
    EXPECT_EQ(row.text("status"), "done");
    // The conversation held two images before the send, yet one output is listed, and its number
    // starts at 001.
    EXPECT_EQ(row.text("outputs"), R"(["Mac_dinh/Mac_dinh_001.png"])");
    // The files to pass over are stored on the task row itself, one entry for each of the two that
    // were there before.
    EXPECT_EQ(row.text("cont_skip"), R"(["/files/0.png|70", "/files/1.png|70"])");
}

// When Muse answers with words instead of a file, the run replies and waits again, at most twice.
// With max_retries at 0 the first failure is final, so each case needs a single run.
TEST_F(TaskRun, GoAheadRepliesThenFailure) {
    set("max_retries", "0");
    struct Case {
        std::string kind;
        std::vector<Outcome> answers;
        std::vector<std::string> says;
        std::string status;
    };
    // The image case uses up both replies and fails on the third text. The remix case gets its
    // file after one reply. The hopeless answer ends the video case at once, with no reply sent.
    const std::vector<Case> cases{
        {"image",
         {text_answer("Bạn muốn mấy ảnh?"), text_answer("Chắc chưa?"), text_answer("Thật không?")},
         {"Được, hãy tạo ảnh đi.", "Được, hãy tạo ảnh đi."},
         "error"},
        {"remix",
         {text_answer("Cần gì?"), test::files({test::video_file()})},
         {"Được, hãy làm video đi."},
         "done"},
        {"video", {text_answer("hết lượt", Outcome::Kind::hopeless)}, {}, "error"},
    };
    for (const auto& c : cases) {
        // The log is emptied for each case so that index 1 below is the line right after this
        // case's own sending line.
        db::x("DELETE FROM logs");
        // The answers are tied to the prompt text, and the task below uses its kind as its prompt,
        // so each case gets its own script.
        muse.script_prompt(c.kind, c.answers);
        // The fake keeps the replies of all cases in one list; remembering its size lets the loop
        // below pick out those of this case.
        const auto before = muse.says().size();
        const auto id = add_task(project, c.kind, c.kind);
        run_once();
        std::vector<std::string> said;
        for (std::size_t i = before; i < muse.says().size(); ++i)
            said.push_back(muse.says()[i].prompt);
        EXPECT_EQ(said, c.says) << c.kind;
        EXPECT_EQ(task(id).text("status"), c.status) << c.kind;
        if (!c.says.empty()) {
            // Image tasks have their own word; remix shares "video" with the video kind.
            const std::string kind_vi = c.kind == "image" ? "ảnh" : "video";
            EXPECT_EQ(log_lines().at(1),
                      "[A] Tác vụ #" + std::to_string(task(id).integer("seq")) +
                          ": Muse chưa làm " + kind_vi +
                          " mà hỏi lại → đã trả lời \"Được, hãy làm\" (lần 1/2)");
        }
    }
    // The message quotes the last answer, the third, and not the question that started the
    // exchange. One image task exists here, so the query needs no id.
    const auto failed = db::one("SELECT message FROM tasks WHERE kind='image'");
    EXPECT_EQ(failed->text("message"), "Muse trả lời nhưng không có file: Thật không?");
}

// A limit of n allows n + 1 runs: with 2, the first two failures put the task back in the queue
// and the third ends it. An empty setting behaves like 0.
TEST_F(TaskRun, TheRetryLadder) {
    // The first 200 bytes are all x, so the byte-based substr below gives the same text as a cut
    // at 200 characters. The multi-byte letters at the end show that the final message keeps all
    // 300.
    const std::string long_error = std::string(290, 'x') + "ồồồồồồồồồồ";  // 300 characters
    struct Case {
        std::string max_retries;
        std::vector<std::string> statuses;  // after each run
        std::vector<std::string> messages;
    };
    const std::vector<Case> cases{
        {"1", {"queued", "error"}, {"Thử lại lần 1: " + long_error.substr(0, 200), long_error}},
        {"0", {"error"}, {long_error}},
        {"", {"error"}, {long_error}},
        {"2",
         {"queued", "queued", "error"},
         {"Thử lại lần 1: " + long_error.substr(0, 200),
          "Thử lại lần 2: " + long_error.substr(0, 200), long_error}},
    };
    for (const auto& c : cases) {
        set("max_retries", c.max_retries);
        db::x("DELETE FROM logs");
        const auto id = add_task(project, "image", "ladder " + c.max_retries);
        // Three errors cover the longest ladder. The limit is part of the prompt, so answers left
        // over from a shorter ladder cannot reach the next case.
        muse.script_prompt("ladder " + c.max_retries,
                           std::vector<Outcome>(3, text_answer(long_error, Outcome::Kind::error)));
        for (std::size_t i = 0; i < c.statuses.size(); ++i) {
            run_once();
            const auto row = task(id);
            EXPECT_EQ(row.text("status"), c.statuses[i]) << c.max_retries << " run " << i;
            EXPECT_EQ(row.text("message"), c.messages[i]) << c.max_retries << " run " << i;
            // Attempts go up with each failed run, including the last one, so run index 0 leaves
            // 1.
            EXPECT_EQ(row.integer("attempts"), static_cast<std::int64_t>(i + 1));
            EXPECT_EQ(row.integer("progress"), 0);
            // A retry sends anew; a final failure keeps its conversation known.
            EXPECT_EQ(row.at("session_id").is_null(), c.statuses[i] == "queued");
        }
        const auto lines = log_lines();
        const std::string seq = std::to_string(task(id).integer("seq"));
        EXPECT_EQ(lines.back(), "[A] ❌ Tác vụ #" + seq + " lỗi: " + long_error);
        // The retry line in the log carries the whole error, while the task message for the same
        // failure is cut to 200 characters. Index 0 is the sending line.
        if (c.max_retries == "1") {
            EXPECT_EQ(lines.at(1), "[A] Tác vụ #" + seq + " lỗi, thử lại (1/1): " + long_error);
        }
    }
}

// The conversation never finishes, so the one-second limit is what ends the run. Muse must then be
// told to stop, exactly once, and the failure goes through the usual counting, which is final with
// max_retries at 0.
TEST_F(TaskRun, ATimeOutAsksMuseToStopAndCountsAsAFailure) {
    set("max_retries", "0");
    set("image_timeout", "1");
    muse.set_default(test::never_ends());
    const auto id = add_task(project, "image", "slow");
    run_once();
    EXPECT_EQ(task(id).text("status"), "error");
    EXPECT_EQ(task(id).text("message"), "Quá 1 giây chưa có kết quả");
    EXPECT_EQ(muse.cancels().size(), 1u);
}

// A lost login is the account's trouble, not the task's: attempts stay at 0 and the account is
// marked instead. What happens to the task depends on whether it is tied to that account's
// conversation.
TEST_F(TaskRun, ALostLoginIsNoFailedTry) {
    add_account("B");
    muse.script_account(acc, {test::answer(Outcome::Kind::login_lost)});
    // The task names A so that the scripted loss is met although B is free too.
    const auto plain = add_task(project, "image", "plain", {{"account_id", acc}});
    run_once();
    auto row = task(plain);
    EXPECT_EQ(row.text("status"), "queued");
    EXPECT_EQ(row.text("message"), "Chờ tài khoản khác");
    EXPECT_TRUE(row.at("account_id").is_null());
    // Its conversation stays with the account that lost the login.
    EXPECT_TRUE(row.at("session_id").is_null());
    // The account link is cleared so that another account may take the task, but last_account
    // still tells who had it.
    EXPECT_EQ(row.text("last_account"), acc);
    EXPECT_EQ(row.integer("attempts"), 0);
    EXPECT_EQ(account(acc).text("status"), "logged_out");
    EXPECT_EQ(account(acc).text("status_msg"), "Phiên đăng nhập Muse đã hết");
    EXPECT_EQ(log_lines().back(), "[A] ⚠ Phiên đăng nhập Muse đã hết. Tác vụ #1 trả về hàng chờ.");

    // The next pass gives it to B, which sends anew.
    run_once();
    EXPECT_EQ(task(plain).text("status"), "done");
    EXPECT_EQ(muse.submits().back().account, "acc2");

    muse.log_out(acc);
    // The row is set back to ok while the fake stays logged out, so the task is given to A again
    // and the loss is found during the run.
    db::update("accounts", acc, {{"status", "ok"}});
    const auto cont =
        add_task(project, "image", "cont", {{"account_id", acc}, {"cont_session", "c"}});
    run_once();
    row = task(cont);
    EXPECT_EQ(row.text("status"), "queued");
    EXPECT_EQ(row.text("message"), "Chờ A đăng nhập lại");
    // A continuation can't move to B, because its conversation exists under A. It therefore keeps
    // its account_id and waits for A to log in again.
    EXPECT_EQ(row.text("account_id"), acc);
    EXPECT_EQ(row.integer("attempts"), 0);
    EXPECT_EQ(account(acc).text("status_msg"), "Tài khoản chưa đăng nhập Muse");
}

// The scripted error would normally lead to the retry rules. With the account gone there is nobody
// left who can reach the conversation, so the task ends and its message names that reason instead
// of the scripted one.
TEST_F(TaskRun, AContinuationWhoseAccountIsGoneEndsInError) {
    muse.script_account(acc, {test::answer(Outcome::Kind::error, "Mất kết nối với Chrome")});
    const auto id = add_task(project, "video", "c", {{"account_id", acc}, {"cont_session", "c"}});
    // Dispatch and delete share one call on the loop: the run is started while the account exists,
    // and the row is gone when its failure is handled.
    on_loop([&] {
        runner._dispatch();
        db::x("DELETE FROM accounts WHERE id=?", {acc});
    });
    ASSERT_TRUE(wait_until([this] { return runner.active_count() == 0; }));
    EXPECT_EQ(task(id).text("status"), "error");
    EXPECT_EQ(task(id).text("message"), "Tài khoản của hội thoại gốc đã bị xoá");
}

// The submit was made but its answer never came back, so Muse may already be working on it. The
// run ends in error after one attempt although two retries are allowed, since a retry would post
// the message twice.
TEST_F(TaskRun, AMessageWhoseAnswerWasLostIsNeverSentAgain) {
    set("max_retries", "2");
    muse.lose_answers(acc);
    const auto id = add_task(project, "image", "mèo");
    run_once();
    const auto row = task(id);
    EXPECT_EQ(row.text("status"), "error");
    EXPECT_EQ(row.integer("attempts"), 1);
    EXPECT_EQ(row.text("message"), "Muse không nhận yêu cầu: answer_lost");
    EXPECT_EQ(log_lines().back(), "[A] ❌ Tác vụ #1 lỗi: Muse không nhận yêu cầu: answer_lost");
    // A second pass proves that the task is really finished and not waiting in the queue.
    run_once();
    const auto calls = muse.calls(acc);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "submit"), 1) << "Muse has the message";
}

// Outputs are written to the task as a whole or not at all. The first image reaches the disk, the
// second breaks off, and the task goes back to the queue with an empty list.
TEST_F(TaskRun, AFailedSecondDownloadListsNothing) {
    set("max_retries", "1");
    muse.script_account(acc, {test::download_breaks({test::png_file(), test::png_file()})});
    const auto id = add_task(project, "image", "x");
    run_once();
    EXPECT_EQ(task(id).text("status"), "queued");
    EXPECT_EQ(task(id).text("message"), "Thử lại lần 1: Tải file bị thiếu dữ liệu");
    EXPECT_EQ(task(id).text("outputs"), "[]");
    EXPECT_TRUE(fs::exists(out("Mac_dinh/Mac_dinh_001.png")));
}

// An age of 100 needs no check and 121 needs one, so the limit lies between them. A reading that
// was never taken counts as stale.
TEST_F(TaskRun, AStaleQuotaReadingIsCheckedAfterwards) {
    struct Case {
        std::optional<double> age;
        long checks;
    };
    const std::vector<Case> cases{{100, 0}, {121, 1}, {std::nullopt, 1}};
    for (const auto& c : cases) {
        // The call list grows over all cases; its present size marks where this case's calls
        // begin.
        const auto before = muse.calls(acc);
        std::optional<double> checked;
        if (c.age) checked = util::clock::now() - *c.age;
        db::update("accounts", acc, {{"quota_checked_at", checked}});
        add_task(project, "image", "x");
        run_once();
        // The check runs as an account task after the run has ended, so run_once does not wait for
        // it. The runner's state is read on its own loop.
        ASSERT_TRUE(wait_until([this] {
            return on_loop([this] { return (runner.account_tasks().running(acc) == 0); });
        }));
        const auto calls = muse.calls(acc);
        EXPECT_EQ(
            std::count(calls.begin() + static_cast<long>(before.size()), calls.end(), "quota"),
            c.checks);
    }
    // A quiet check logs nothing when it succeeds.
    EXPECT_EQ(log_count("Hạn mức"), 0);
}

// Dropping the table makes the daily count fail after the task was saved as done. That error must
// not turn a finished task into a failed one or add an attempt.
TEST_F(TaskRun, AFailedCountAfterDoneLeavesTheTaskDone) {
    db::x("DROP TABLE stats_daily");
    const auto id = add_task(project, "image", "x");
    run_once();
    EXPECT_EQ(task(id).text("status"), "done");
    EXPECT_EQ(task(id).integer("attempts"), 0);
}

// The failure handling reads max_retries, and a value that is no number makes it throw in turn.
// The task must still leave the running state, and its message is then the settings error, not the
// scripted one.
TEST_F(TaskRun, AnErrorOutsideTheFailureHandlingStillEndsTheTask) {
    set("max_retries", "nhiều");
    muse.set_default(test::answer(Outcome::Kind::error, "hỏng"));
    const auto id = add_task(project, "image", "x");
    run_once();
    EXPECT_EQ(task(id).text("status"), "error");
    EXPECT_EQ(task(id).text("message"), "Cài đặt max_retries không phải là số: nhiều");
}

// The row disappears between dispatch and the start of the work. The run must notice before
// sending, and its entry among the active runs must be gone afterwards.
TEST_F(TaskRun, ATaskDeletedBeforeItsRunWritesNothing) {
    const auto id = add_task(project, "image", "x");
    // Doing both in one call on the loop keeps the run from getting ahead of the delete.
    on_loop([&] {
        runner._dispatch();
        db::x("DELETE FROM tasks WHERE id=?", {id});
    });
    ASSERT_TRUE(wait_until([this] { return runner.active_count() == 0; }));
    EXPECT_TRUE(muse.submits().empty());
    EXPECT_TRUE(on_loop([this] { return runner.active().meta().empty(); }));
}

}  // namespace
}  // namespace corvane::worker
