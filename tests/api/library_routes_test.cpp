// The output library: the list, output files with ranges and validators, deleting files, and
// every path-taking route refusing what lies outside the output folder.
#include "output_fixture.hpp"

#include "support/clips.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

namespace corvane::api {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using test::files_target;
using test::read_file;

using test::text;

// Drives the list, file, delete, save-as and merge routes over HTTP and checks them against the
// files on disk and the task rows in the store. The fixture has the server running before a test
// body begins, so projects, files and tasks are laid down while it is already serving. A test then
// looks at the outcome from up to three sides: the reply, the output folder under root(), and the
// outputs and updated_at of the tasks. Tasks name their outputs relative to that root, and a path
// that leads outside it must yield neither content nor a deletion.
class Library : public test::OutputApiTest {
protected:
    // The base set-up runs first and start() second, so whatever a test adds afterwards must reach
    // the routes without a restart.
    void SetUp() override {
        OutputApiTest::SetUp();
        start();
    }

    // The query is appended as it stands, so a caller includes the question mark. A status other
    // than 200 is recorded together with the body but does not stop the helper.
    json::array items(const std::string& query = "") {
        const auto reply = client().get("/api/library" + query);
        EXPECT_EQ(reply.status, 200) << reply.body;
        return reply.json().at("items").as_array();
    }
};

TEST_F(Library, ListsEveryOutputOfDoneTasksNewestFirst) {
    const auto a = add_project("Mặc định");
    const auto b = add_project("Phim B");
    put("Mac_dinh/Ảnh đẹp 1.png");
    put("Mac_dinh/Ảnh đẹp 2.png");
    put("Phim_B/v.mp4");
    const auto images =
        add_task(a, {"Mac_dinh/Ảnh đẹp 1.png", "Mac_dinh/Ảnh đẹp 2.png"}, "done", "image", 2000);
    const auto remix = add_task(b, {"Phim_B/v.mp4", "Phim_B/gone.mp4"}, "done", "remix", 3000);
    // These rows carry the newest time, 5000, and name a file that exists. If one of them were let
    // in, it would come first and push the count past four.
    for (const char* status : {"queued", "running", "error", "stopped", "idle"})
        add_task(a, {"Mac_dinh/Ảnh đẹp 1.png"}, status, "image", 5000);

    const auto all = items();
    // Two done tasks with two outputs each make four items, one per file and not one per task. The
    // assertion ends the test on any other size, because the checks below index up to all[3].
    ASSERT_EQ(all.size(), 4u);
    const auto& first = all[0].as_object();
    std::vector<std::string> keys;
    for (const auto& member : first)
        keys.emplace_back(member.key());
    // Compared as a sequence, so the order of the keys in the reply is fixed along with their
    // names.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "seq", "kind", "prompt", "ratio", "project",
                                              "updated_at", "file", "exists"}));
    EXPECT_EQ(text(first.at("id")), remix);
    // The task was stored with kind "remix"; the list reports it as "video".
    EXPECT_EQ(text(first.at("kind")), "video");
    EXPECT_EQ(text(first.at("project")), "Phim B");
    EXPECT_EQ(first.at("updated_at").as_double(), 3000.0);
    EXPECT_EQ(text(first.at("file")), "Phim_B/v.mp4");
    EXPECT_TRUE(first.at("exists").as_bool());
    // A missing file stays in the list and is only marked by exists. Items of one task keep the
    // order of its outputs, here v.mp4 before gone.mp4.
    EXPECT_EQ(text(all[1].at("file")), "Phim_B/gone.mp4");
    EXPECT_FALSE(all[1].at("exists").as_bool());
    EXPECT_EQ(text(all[2].at("id")), images);
    EXPECT_EQ(text(all[2].at("kind")), "image");
    EXPECT_EQ(text(all[2].at("file")), "Mac_dinh/Ảnh đẹp 1.png");
    EXPECT_EQ(text(all[3].at("file")), "Mac_dinh/Ảnh đẹp 2.png");

    EXPECT_EQ(items("?project_id=" + a).size(), 2u);
    // An unknown project is an empty list and not an error, and the reply still names the output
    // root.
    const auto none = client().get("/api/library?project_id=nothing").json();
    EXPECT_TRUE(none.at("items").as_array().empty());
    EXPECT_EQ(text(none.at("root")), root().string());
}

TEST_F(Library, ServesOutputFilesWithRangesAndValidators) {
    // The name holds a space and Vietnamese letters, so each answer also depends on the address
    // being turned back into the right path.
    const fs::path clip = root() / "Mac_dinh" / "Cảnh số 1.mp4";
    fs::create_directories(clip.parent_path());
    test::make_clip(clip, {160, 120, "10", 1, false});
    // The clip is generated, so its bytes are read back from disk to have something to compare the
    // replies with.
    const std::string bytes = read_file(clip);

    const auto whole = client().get(files_target("Mac_dinh/Cảnh số 1.mp4"));
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.body, bytes);
    EXPECT_EQ(whole.header("Content-Type"), "video/mp4");
    EXPECT_EQ(whole.header("Accept-Ranges"), "bytes");

    // Both ends of a byte range are inclusive: 100-199 is 100 bytes, hence substr(100, 100) below.
    const auto part =
        client().get(files_target("Mac_dinh/Cảnh số 1.mp4"), {{"Range", "bytes=100-199"}});
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.body, bytes.substr(100, 100));
    EXPECT_EQ(part.header("Content-Range"), "bytes 100-199/" + std::to_string(bytes.size()));

    // Sending the file's own ETag back must give 304 without a body.
    const auto again = client().get(files_target("Mac_dinh/Cảnh số 1.mp4"),
                                    {{"If-None-Match", *whole.header("ETag")}});
    EXPECT_EQ(again.status, 304);
    EXPECT_TRUE(again.body.empty());

    // The extension is matched whatever its case: .PNG is still served as image/png.
    put("Mac_dinh/ảnh.PNG", "png");
    EXPECT_EQ(client().get(files_target("Mac_dinh/ảnh.PNG")).header("Content-Type"), "image/png");
    const auto gone = client().get(files_target("Mac_dinh/gone.mp4"));
    EXPECT_EQ(gone.status, 404);
    EXPECT_EQ(text(gone.json().at("detail")), "Not Found");
    // A folder inside the root is answered like a missing file, not with a listing.
    EXPECT_EQ(client().get("/files/Mac_dinh").status, 404);
}

TEST_F(Library, DeletesFilesAndEveryEntryThatListsThem) {
    const auto p = add_project("P");
    put("P/Ảnh 1.png");
    put("P/keep.png");
    const auto one = add_task(p, {"P/Ảnh 1.png", "P/keep.png"}, "done", "image", 1000);
    // A task that ended in error lists the deleted file too, and must lose that entry just as a
    // done one does.
    const auto two = add_task(p, {"P/x.png", "P/Ảnh 1.png"}, "error", "image", 2000);
    const auto other = add_task(p, {"P/keep.png"}, "done", "image", 3000);
    // Outside the folder: nothing is deleted there, but the entry still goes.
    test::write_file(install_.path() / "outside.png", "x");
    const auto stray = add_task(p, {"../outside.png"}, "done", "image", 500);

    // One name is sent twice and one lies outside the folder. Only one file leaves the disk, so n
    // is 1: it counts removed files, not names sent or entries dropped.
    const auto reply =
        post("/api/library/delete", {{"files", {"P/Ảnh 1.png", "P/Ảnh 1.png", "../outside.png"}}});
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.body, R"({"ok":true,"n":1})");
    EXPECT_FALSE(fs::exists(root() / "P/Ảnh 1.png"));
    EXPECT_TRUE(fs::exists(install_.path() / "outside.png"));
    EXPECT_EQ(outputs_of(one), std::vector<std::string>{"P/keep.png"});
    EXPECT_EQ(outputs_of(two), std::vector<std::string>{"P/x.png"});
    EXPECT_EQ(outputs_of(other), std::vector<std::string>{"P/keep.png"});
    // The file outside stays on disk, yet the task's only entry is gone, which leaves an empty
    // list.
    EXPECT_TRUE(outputs_of(stray).empty());
    // A task that lost an entry was stamped anew; one that lost none kept its time.
    EXPECT_GT(db::one("SELECT updated_at FROM tasks WHERE id=?", {one})->real("updated_at"), 3000);
    EXPECT_EQ(db::one("SELECT updated_at FROM tasks WHERE id=?", {other})->real("updated_at"),
              3000);
    // This task began at 1000 and now sorts ahead of the one at 3000, because losing an entry gave
    // it a new time. The task in error was restamped as well but is not listed.
    EXPECT_EQ(text(items()[0].at("id")), one);
}

// Many files over many tasks: every listing entry goes, whatever task and status lists it,
// names shared with another project's files stay, and each task is written back once.
TEST_F(Library, DeletingManyFilesRewritesEachTaskOnce) {
    const auto a = add_project("A");
    const auto b = add_project("B");
    for (const char* rel :
         {"A/1.png", "A/2.png", "A/chung.png", "A/giữ.png", "B/1.png", "B/chung.png", "B/giữ.png"})
        put(rel);
    struct Task {
        std::string id;
        std::vector<std::string> left;  // its outputs after the delete
        // Whether the delete must write this task at all; false where none of its outputs is among
        // the names sent.
        bool rewritten;
    };
    // The times run from 100 to 600, all below the 1000 used as the limit further down, so an old
    // stamp can't pass for a new one. The third task lists a kept file twice, and both entries
    // must survive.
    std::vector<Task> tasks = {
        {add_task(a, {"A/1.png", "A/2.png", "A/chung.png"}, "done", "image", 100), {}, true},
        {add_task(a, {"A/chung.png", "A/giữ.png", "A/2.png"}, "done", "image", 200),
         {"A/giữ.png"},
         true},
        {add_task(a, {"A/giữ.png", "A/1.png", "A/giữ.png"}, "error", "image", 300),
         {"A/giữ.png", "A/giữ.png"},
         true},
        {add_task(b, {"B/chung.png", "B/1.png", "B/giữ.png"}, "done", "image", 400),
         {"B/chung.png", "B/giữ.png"},
         true},
        {add_task(b, {"B/giữ.png", "B/chung.png"}, "done", "image", 500),
         {"B/giữ.png", "B/chung.png"},
         false},
        {add_task(a, {"A/giữ.png", "A/gone.png"}, "done", "image", 600), {"A/giữ.png"}, true},
    };
    // The trigger fires for every row whose outputs column is set by an UPDATE, even to the same
    // value, so needless writes are counted too. It is created after the tasks, so only the delete
    // leaves rows in output_writes.
    db::script(
        "CREATE TABLE output_writes(id TEXT);"
        "CREATE TRIGGER count_output_writes AFTER UPDATE OF outputs ON tasks "
        "BEGIN INSERT INTO output_writes VALUES(new.id); END;");

    // Six names, but A/1.png comes twice and A/gone.png is not on disk, so n is 4. The missing
    // file's entry still leaves the last task.
    const auto reply = post(
        "/api/library/delete",
        {{"files", {"A/1.png", "A/chung.png", "A/2.png", "B/1.png", "A/1.png", "A/gone.png"}}});
    EXPECT_EQ(reply.body, R"({"ok":true,"n":4})");
    for (const char* rel : {"A/1.png", "A/2.png", "A/chung.png", "B/1.png"})
        EXPECT_FALSE(fs::exists(root() / rel)) << rel;
    for (const char* rel : {"A/giữ.png", "B/chung.png", "B/giữ.png"})
        EXPECT_TRUE(fs::exists(root() / rel)) << rel;
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& task = tasks[i];
        EXPECT_EQ(outputs_of(task.id), task.left);
        const auto written =
            db::one("SELECT COUNT(*) n FROM output_writes WHERE id=?", {task.id})->integer("n");
        // The first task loses three outputs and must still be written once, not once per file.
        EXPECT_EQ(written, task.rewritten ? 1 : 0);
        const double updated =
            db::one("SELECT updated_at FROM tasks WHERE id=?", {task.id})->real("updated_at");
        if (task.rewritten) {
            EXPECT_GT(updated, 1000);
        } else {
            // 500 is the starting time of the only task marked as not rewritten. Another such row
            // would need its own time here.
            EXPECT_EQ(updated, 500);
        }
    }
}

// The link points to a file inside the output folder, so it is refused for being a link and not
// for where it leads. Link and target both stay and n is 0, while the task's entry goes all the
// same.
TEST_F(Library, DeleteNeverFollowsALink) {
    const auto p = add_project("P");
    const fs::path target = put("P/real.png");
    fs::create_symlink(target, root() / "P" / "link.png");
    const auto task = add_task(p, {"P/link.png"});
    EXPECT_EQ(post("/api/library/delete", {{"files", {"P/link.png"}}}).body,
              R"({"ok":true,"n":0})");
    EXPECT_TRUE(fs::exists(target));
    EXPECT_TRUE(fs::is_symlink(root() / "P" / "link.png"));
    EXPECT_TRUE(outputs_of(task).empty());
}

// A missing files key and a single string in place of a list are both refused with 422.
TEST_F(Library, RefusesBadBodies) {
    EXPECT_EQ(post("/api/library/delete", json::object{}).status, 422);
    EXPECT_EQ(post("/api/library/delete", {{"files", "P/a.png"}}).status, 422);
}

// Every route that takes a path into the output folder, with every way out of it.
TEST_F(Library, NoPathLeavesTheOutputFolder) {
    const fs::path outside = install_.path() / "secret.mp4";
    test::write_file(outside, "secret");
    // The sibling's name merely extends the word outputs. A check that compared paths as plain
    // text, without the separator, could take it for a folder named outputs.
    fs::create_directories(install_.path() / "outputs2");
    test::write_file(install_.path() / "outputs2" / "x.mp4", "sibling");
    fs::create_directories(root() / "P");
    // One link leads to a file and the other to a folder above. Both paths look as if they stay
    // inside the root, so the text of the path alone can't refuse them.
    fs::create_symlink(outside, root() / "P" / "out.mp4");
    fs::create_symlink(install_.path(), root() / "P" / "up");
    // Save-as must refuse the path before it asks where to save, so reaching this hook is itself a
    // failure.
    hooks_.set_pick_save([](const std::string&) -> std::optional<std::string> {
        ADD_FAILURE() << "the dialog was shown";
        return std::nullopt;
    });
    const std::string project = add_project("P");

    struct Case {
        std::string rel;     // as the page sends it in a body
        std::string target;  // the same as a /files/ address
    };
    // P/../../secret.mp4 goes into P, back to the root and then one level above it. The addresses
    // also spell the dots as %2e and %2E, and the last three cases name the output folder itself.
    const std::vector<Case> cases = {
        {"../secret.mp4", "/files/../secret.mp4"},
        {"P/../../secret.mp4", "/files/P/%2e%2e/%2E%2E/secret.mp4"},
        {outside.string(), "/files/" + outside.string()},
        {"P/out.mp4", "/files/P/out.mp4"},
        {"P/up/secret.mp4", "/files/P/up/secret.mp4"},
        {"../outputs2/x.mp4", "/files/%2e%2e/outputs2/x.mp4"},
        {"", "/files/"},
        {".", "/files/."},
        {"P/..", "/files/P/%2e%2e"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rel);
        const auto served = client().get(c.target);
        EXPECT_EQ(served.status, 404) << served.body;
        // Both words are the contents of the files outside. Since "secret" is also part of a file
        // name, the 404 for those cases must not repeat the path either.
        EXPECT_EQ(served.body.find("secret"), std::string::npos);
        EXPECT_EQ(served.body.find("sibling"), std::string::npos);

        const auto saved = post("/api/save-as", {{"file", c.rel}});
        EXPECT_EQ(saved.status, 404);
        EXPECT_EQ(text(saved.json().at("detail")), "Không thấy file");

        EXPECT_EQ(post("/api/library/delete", {{"files", {c.rel}}}).body, R"({"ok":true,"n":0})");

        put("P/ok.mp4");
        // The other two entries name a file that exists, and the error has to quote the refused
        // path exactly as it was sent.
        const auto merged = post(
            "/api/merge", {{"project_id", project}, {"files", {c.rel, "P/ok.mp4", "P/ok.mp4"}}});
        EXPECT_EQ(merged.status, 400);
        EXPECT_EQ(text(merged.json().at("detail")), "Không dùng được file: " + c.rel);
    }
    // Checked after all the deletes: the files outside keep their contents, and the output folder
    // survives having been named itself.
    EXPECT_EQ(read_file(outside), "secret");
    EXPECT_EQ(read_file(install_.path() / "outputs2" / "x.mp4"), "sibling");
    EXPECT_TRUE(fs::is_directory(root()));
}

}  // namespace
}  // namespace corvane::api
