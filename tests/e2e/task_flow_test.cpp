// Tasks from the local API to numbered files, through the real Muse client, real Chromium and
// the Muse simulator; and a program killed in the middle of a wait.
#include "characters/characters.hpp"
#include "db/settings.hpp"
#include "db/store.hpp"
#include "engine/muse/download.hpp"
#include "ffmpeg/ffmpeg.hpp"
#include "media_files.hpp"
#include "program_fixture.hpp"
#include "support/temp_dir.hpp"

#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <string>

namespace corvane::test {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

// The three statuses in which a task has ended; anything else, such as "queued", keeps
// settled_tasks waiting.
bool settled(const json::object& task) {
    const auto& status = task.at("status").as_string();
    return status == "done" || status == "error" || status == "stopped";
}

// One line per task with status and message, added to failed checks so that the reason a task did
// not finish is visible.
std::string describe(const std::vector<json::object>& tasks) {
    std::string text;
    for (const auto& task : tasks) {
        text += std::string(task.at("status").as_string()) + ": " +
                std::string(task.at("message").as_string()) + "\n";
    }
    return text;
}

class TaskFlow : public ProgramTest {
protected:
    // Waits until every task of the project has ended; gives them.
    std::vector<json::object> settled_tasks(const std::string& project,
                                            std::chrono::seconds limit = 120s) const {
        // An empty list does not count as settled, since all_of is true for no tasks at all. A
        // timeout is not reported here: the tasks are returned as they stand, and the caller's
        // status check fails.
        wait_until(
            [&] {
                const auto tasks = tasks_of(project);
                return !tasks.empty() && std::all_of(tasks.begin(), tasks.end(), settled);
            },
            limit);
        return tasks_of(project);
    }

    // The task's saved files, as paths under the output folder.
    std::vector<fs::path> outputs_of(const json::object& task) const {
        std::vector<fs::path> files;
        for (const auto& name : task.at("outputs").as_array())
            files.push_back(outputs() / std::string(name.as_string()));
        return files;
    }

    // Counts every entry in the folder, whatever its name, so a leftover partial download would
    // show up. The folder must exist, or the iterator throws.
    std::size_t files_in(const fs::path& folder) const {
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), {}));
    }
};

// Runs an image task with two kinds of reference beside a plain video task, and checks the files,
// what was attached to each send, and the log.
TEST_F(TaskFlow, ImageAndVideoTasksWithReferencesEndAsNumberedFiles) {
    noise_jpeg(install_ / "lan.jpg", 600, 800, 90);
    characters::create("Lan", {(install_ / "lan.jpg").string()});
    // The stored picture's name is read back from the character, because that name, and not
    // necessarily lan.jpg, is what the send must carry.
    const std::string lan_file =
        fs::path(characters::all_characters().at(0).images.at(0)).filename().string();
    noise_jpeg(install_ / "beach.jpg", 1200, 800, 90);
    start_program();

    const std::string project = add_project("Biển");
    const json::array refs{(install_ / "beach.jpg").string()};
    // Only the beach picture is given as a reference. Lan's picture has to come from the @Lan in
    // the prompt, which makes two attachments in the send.
    ASSERT_EQ(post("/api/tasks", {{"project_id", project},
                                  {"kind", "image"},
                                  {"prompts", {"@Lan đi dạo trên biển"}},
                                  {"refs", refs}})
                  .status,
              200);
    ASSERT_EQ(post("/api/tasks", {{"project_id", project},
                                  {"kind", "video"},
                                  {"prompts", {"Sóng vỗ bờ"}},
                                  {"ratio", "16:9"}})
                  .status,
              200);

    const auto tasks = settled_tasks(project);
    ASSERT_EQ(tasks.size(), 2u);
    for (const auto& task : tasks)
        ASSERT_EQ(task.at("status").as_string(), "done") << describe(tasks);

    const auto image = outputs_of(tasks[0]);
    ASSERT_EQ(image.size(), 1u);
    // Folder and file names are kept to plain ASCII.
    EXPECT_EQ(image[0], outputs() / "Bien" / "Bien_001.png");
    // The eight bytes every PNG file starts with, so the content is checked and not just the
    // extension.
    EXPECT_EQ(read_file(image[0]).substr(0, 8), "\x89PNG\r\n\x1a\n");
    const auto video = outputs_of(tasks[1]);
    ASSERT_EQ(video.size(), 1u);
    EXPECT_EQ(video[0].parent_path(), outputs() / "Bien");
    EXPECT_TRUE(video[0].filename().string().starts_with("1. ")) << video[0];
    // ffmpeg has to read the file and find a real duration in it, which an empty or broken
    // download would not give.
    EXPECT_GT(ffmpeg::probe(*ffmpeg::ffmpeg_path(), video[0].string()).dur, 0.5);
    // Exactly the two results and nothing else, so no temporary file stayed behind.
    EXPECT_EQ(files_in(outputs() / "Bien"), 2u);

    // The character's picture goes first, then the task's own reference.
    const auto sends = logged("send");
    ASSERT_EQ(sends.size(), 2u);
    // The two tasks run side by side: their sends come in either order.
    const bool image_first = sends[0].at("text").as_string().find("Lan") != json::string::npos;
    // Only the image prompt contains "Lan", so it tells the sends apart: if the first one has it,
    // the image is at 0 and the video at 1, otherwise the other way round.
    const auto& image_send = sends[image_first ? 0 : 1];
    const auto& video_send = sends[image_first ? 1 : 0];
    const auto& attached = image_send.at("attachments").as_array();
    ASSERT_EQ(attached.size(), 2u) << json::serialize(image_send);
    EXPECT_EQ(attached[0].at("filename").as_string(), lan_file);
    EXPECT_EQ(attached[1].at("filename").as_string(), "beach.jpg");
    for (const auto& file : attached)
        EXPECT_GT(file.at("bytes").as_int64(), 0);
    EXPECT_TRUE(video_send.at("attachments").as_array().empty()) << json::serialize(video_send);

    const auto status = get("/api/status").json().as_object();
    EXPECT_EQ(status.at("active").as_int64(), 0);
    std::string logs;
    const json::value reply = get("/api/logs?since=0").json();
    for (const auto& line : reply.at("logs").as_array())
        logs += std::string(line.at("text").as_string()) + "\n";
    EXPECT_NE(logs.find("✅ Tác vụ #1 xong ảnh"), std::string::npos) << logs;
    EXPECT_NE(logs.find("✅ Tác vụ #2 xong video"), std::string::npos) << logs;
}

// A file that is longer than its announced size must fail the task and leave nothing in the output
// folder.
TEST_F(TaskFlow, AResultLongerThanMuseSaysIsNotKept) {
    // Said to end after two whole pieces, the file goes on: every piece comes back full.
    const json::object cut{
        {"kind", "video"}, {"bytes", 2 * engine::muse::SLICE + 1000}, {"size_lie", -1000}};
    // The real length is two slices plus 1000 bytes and the announced one is 1000 less, exactly
    // two slices. With the end on a slice boundary, no short piece gives the mismatch away.
    control("outcomes",
            json::object{{"account", kSimAccount}, {"outcomes", {json::object{{"files", {cut}}}}}});
    // Written to the database before the program starts, so the first failure is final and the
    // task ends as "error" instead of being tried again.
    db::set_setting("max_retries", "0");
    start_program();
    const std::string project = add_project("Cắt");
    ASSERT_EQ(post("/api/tasks", {{"project_id", project}, {"kind", "video"}, {"prompts", {"Gió"}}})
                  .status,
              200);

    const auto tasks = settled_tasks(project);
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0].at("status").as_string(), "error") << describe(tasks);
    EXPECT_EQ(std::string(tasks[0].at("message").as_string()), "Tải file bị thiếu dữ liệu");
    EXPECT_TRUE(tasks[0].at("outputs").as_array().empty());
    // The project folder may or may not have been made by then; both are accepted as long as no
    // file is in it.
    EXPECT_TRUE(!fs::exists(outputs() / "Cat") || fs::is_empty(outputs() / "Cat"));
}

// A lost login is the account's trouble and not the task's: the account is marked logged out, and
// the task returns to the queue with its tries untouched.
TEST_F(TaskFlow, ALoginLostAtTheSendPutsTheTaskBackWithoutSpendingATry) {
    control("account", json::object{{"name", kSimAccount}, {"send_faults", {"expired"}}});
    start_program();
    const std::string project = add_project("Phiên hết");
    ASSERT_EQ(post("/api/tasks", {{"project_id", project}, {"kind", "image"}, {"prompts", {"Mưa"}}})
                  .status,
              200);
    // The account is read from the database and the task through the API, so the wait ends only
    // when both show the change. With a single account there is no other to take the task, and it
    // stays queued.
    ASSERT_TRUE(wait_until([&] {
        const auto account = db::one("SELECT status FROM accounts WHERE id=?", {kAccount});
        const auto tasks = tasks_of(project);
        return account && account->text("status") == "logged_out" && tasks.size() == 1 &&
               tasks[0].at("message") == "Chờ tài khoản khác";
    })) << describe(tasks_of(project));

    const auto tasks = tasks_of(project);
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0].at("status").as_string(), "queued");
    EXPECT_EQ(tasks[0].at("message").as_string(), "Chờ tài khoản khác");
    // No try was spent and the account is let go, so another account could take the task with its
    // full number of tries.
    EXPECT_EQ(tasks[0].at("attempts").as_int64(), 0);
    EXPECT_TRUE(tasks[0].at("account_id").is_null());
    const auto account = db::one("SELECT status_msg FROM accounts WHERE id=?", {kAccount});
    EXPECT_EQ(account->text("status_msg"), "Phiên đăng nhập Muse đã hết");
    // The send that met the expired login is in the log, and it was not repeated.
    EXPECT_EQ(logged("send").size(), 1u);
}

// The conversation id is stored before the result arrives, so a new start can pick up the waiting
// task from it instead of sending the prompt again.
TEST_F(TaskFlow, AKilledProgramFollowsTheConversationAgainWithoutSendingTwice) {
    // The long run leaves time to kill the program between the send and the result.
    control("outcomes",
            json::object{{"account", kSimAccount}, {"outcomes", {json::object{{"run", 15}}}}});
    start_program();
    const std::string project = add_project("Phục hồi");
    ASSERT_EQ(
        post("/api/tasks", {{"project_id", project}, {"kind", "image"}, {"prompts", {"Trăng lên"}}})
            .status,
        200);
    // A session id on the task shows that its conversation is recorded. Killed before that, the
    // program would have nothing to follow and the test would prove nothing.
    ASSERT_TRUE(wait_until([&] {
        const auto tasks = tasks_of(project);
        return tasks.size() == 1 && tasks[0].at("session_id").is_string();
    }));
    kill_program();

    start_program();
    // The project is set running again through the API after the restart; the test does not rely
    // on the task going on by itself.
    ASSERT_EQ(post("/api/run", {{"project_id", project}}).status, 200);
    const auto tasks = settled_tasks(project);
    ASSERT_EQ(tasks.size(), 1u);
    ASSERT_EQ(tasks[0].at("status").as_string(), "done") << describe(tasks);
    // The simulator lived through the kill, so its log covers both runs of the program: one send
    // in all.
    EXPECT_EQ(logged("send").size(), 1u);
    const auto saved = outputs_of(tasks[0]);
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(files_in(saved[0].parent_path()), 1u);
}

}  // namespace
}  // namespace corvane::test
