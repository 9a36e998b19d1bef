// Save-as through a test dialog, and open through a test desktop.
#include "output_fixture.hpp"
#include "support/file_size_cap.hpp"

#include <gtest/gtest.h>

namespace corvane::api {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using test::read_file;

using test::text;

// The tests post to the routes and look at two recorders: proposed_ holds the names the save
// dialog was offered, and desktop_ holds what the system was asked to show. The disk is checked as
// well, since a right answer says nothing about the copied bytes.
class SaveOpen : public test::OutputApiTest {
protected:
    // The server starts for every test, with no save dialog installed; a test that needs one calls
    // dialog_answers afterwards.
    void SetUp() override {
        OutputApiTest::SetUp();
        start();
    }

    // The dialog answers `answers` in turn (then cancels) and remembers what it was asked for.
    void dialog_answers(std::vector<std::optional<std::string>> answers) {
        // Names from an earlier dialog are dropped, so each comparison sees one request only.
        proposed_.clear();
        // The callback keeps its own copy of the answers and its own position, so the caller's
        // list may be a temporary. It writes to the fixture through this.
        hooks_.set_pick_save(
            [this, answers, next = std::size_t{0}](const std::string& name) mutable {
                proposed_.push_back(name);
                // When the answers run out the dialog cancels, so a route that asks once too often
                // ends instead of looping, and the extra question shows in proposed_.
                return next < answers.size() ? answers[next++] : std::nullopt;
            });
    }

    std::vector<std::string> proposed_;
};

TEST_F(SaveOpen, SaveAsCopiesWhereTheUserChose) {
    put("P/Ảnh đẹp.png", "image bytes");
    const fs::path elsewhere = install_.path() / "Tải về";
    fs::create_directories(elsewhere);

    // No dialog is installed yet, as when the page is open in an ordinary browser, so the route
    // refuses with a message.
    EXPECT_EQ(text(post("/api/save-as", {{"file", "P/Ảnh đẹp.png"}}).json().at("detail")),
              "Chỉ dùng được trong cửa sổ app");

    struct Case {
        std::string chosen;
        std::string saved;  // the completed path
    };
    // A name without an extension takes the source's: "bản sao" becomes "bản sao.png". "khác.jpg"
    // has one and stays as typed, though the bytes are a PNG's. The leading dot of ".hidden" does
    // not count as an extension, so it becomes ".hidden.png".
    const std::vector<Case> cases = {
        {(elsewhere / "bản sao").string(), (elsewhere / "bản sao.png").string()},
        {(elsewhere / "khác.jpg").string(), (elsewhere / "khác.jpg").string()},
        {(elsewhere / ".hidden").string(), (elsewhere / ".hidden.png").string()},
    };
    for (const auto& c : cases) {
        dialog_answers({c.chosen});
        const auto reply = post("/api/save-as", {{"file", "P/Ảnh đẹp.png"}});
        EXPECT_EQ(reply.status, 200) << reply.body;
        EXPECT_EQ(text(reply.json().at("saved")), c.saved);
        // The dialog is offered the bare file name, without the project folder.
        EXPECT_EQ(proposed_, std::vector<std::string>{"Ảnh đẹp.png"});
        EXPECT_EQ(read_file(c.saved), "image bytes");
    }
    // A copy replaces what the chosen path held, leaving nothing else in the folder.
    test::write_file(elsewhere / "cũ.png", "old");
    // The user typed this name in full, so the existing file is replaced without a second
    // question.
    dialog_answers({(elsewhere / "cũ.png").string()});
    post("/api/save-as", {{"file", "P/Ảnh đẹp.png"}});
    EXPECT_EQ(read_file(elsewhere / "cũ.png"), "image bytes");
    // Three copies from the cases plus "cũ.png" make four; a leftover temporary file would make
    // five.
    EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere), fs::directory_iterator()), 4);

    // No value and an empty path both count as cancelling, which is a success with a null path and
    // not an error.
    for (const auto& cancelled : {std::optional<std::string>(), std::optional<std::string>("")}) {
        dialog_answers({cancelled});
        EXPECT_EQ(post("/api/save-as", {{"file", "P/Ảnh đẹp.png"}}).body,
                  R"({"ok":true,"saved":null})");
    }
    // A body without "file" is rejected before any dialog opens.
    EXPECT_EQ(post("/api/save-as", json::object{}).status, 422);
}

TEST_F(SaveOpen, ACompletedNameThatIsTakenIsAskedForAgain) {
    // The dialog itself can only confirm replacing the name the user typed. When the added
    // extension leads to another file that exists, the route has to ask again with the full name.
    put("P/Ảnh đẹp.png", "image bytes");
    const fs::path folder = install_.path() / "Tải về";
    const std::string typed = (folder / "bản sao").string();
    const std::string taken = (folder / "bản sao.png").string();
    struct Case {
        std::vector<std::optional<std::string>> answers;  // the dialog's, in turn
        std::vector<std::string> proposed;                // what it was asked for, in turn
        std::optional<std::string> saved;
        std::string taken_after;  // what the taken name holds afterwards
    };
    // In the third case "bản sao" is completed to the taken "bản sao.png" twice, so that path is
    // proposed twice; "khác" is then completed to the free "khác.png" and saved, leaving the old
    // file alone.
    const std::vector<Case> cases = {
        // Asked again, then cancelled: nothing is written.
        {{typed, std::nullopt}, {"Ảnh đẹp.png", taken}, std::nullopt, "old"},
        // Asked again for the taken name, which the user then confirms.
        {{typed, taken}, {"Ảnh đẹp.png", taken}, taken, "image bytes"},
        // The same name typed again is asked for again; then a free one.
        {{typed, typed, (folder / "khác").string()},
         {"Ảnh đẹp.png", taken, taken},
         (folder / "khác.png").string(),
         "old"},
    };
    for (const auto& c : cases) {
        // Each case starts with the taken file as the folder's only content, so the count below is
        // exact.
        fs::remove_all(folder);
        test::write_file(taken, "old");
        dialog_answers(c.answers);
        const auto reply = post("/api/save-as", {{"file", "P/Ảnh đẹp.png"}});
        EXPECT_EQ(reply.status, 200) << reply.body;
        const auto saved = reply.json().at("saved");
        // A JSON null becomes an empty optional, so cancelled and saved cases share one
        // comparison.
        EXPECT_EQ(saved.is_null() ? std::nullopt : std::optional(text(saved)), c.saved);
        EXPECT_EQ(proposed_, c.proposed);
        EXPECT_EQ(read_file(taken), c.taken_after);
        const auto files = std::distance(fs::directory_iterator(folder), fs::directory_iterator());
        // A second file may exist only when the copy went to a free name; cancelling or replacing
        // leaves one.
        EXPECT_EQ(files, c.saved && *c.saved != taken ? 2 : 1);
        if (c.saved) {
            EXPECT_EQ(read_file(*c.saved), "image bytes");
        }
    }
}

TEST_F(SaveOpen, SaveAsOntoTheSourceKeepsIt) {
    const fs::path source = put("P/v.mp4", "video bytes");
    // Source and target are the same path here, and a plain copy that truncates its target first
    // would empty the source.
    dialog_answers({source.string()});
    const auto reply = post("/api/save-as", {{"file", "P/v.mp4"}});
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(text(reply.json().at("saved")), source.string());
    EXPECT_EQ(read_file(source), "video bytes");
    // The same file through a link in another folder.
    fs::create_symlink(source, install_.path() / "link.mp4");
    // The two paths differ as text, so this passes only if the copy leaves the source's bytes
    // intact for a link too.
    dialog_answers({(install_.path() / "link.mp4").string()});
    EXPECT_EQ(post("/api/save-as", {{"file", "P/v.mp4"}}).status, 200);
    EXPECT_EQ(read_file(source), "video bytes");
}

TEST_F(SaveOpen, AFailedCopyLeavesTheOldTarget) {
    // 3 MiB is well past the 1 MiB limit set below, so the copy has to break off after it has
    // begun.
    const std::string big(3 << 20, 'v');
    put("P/v.mp4", big);
    const fs::path folder = install_.path() / "đích";
    fs::create_directories(folder);
    test::write_file(folder / "v.mp4", "old target");

    // A folder as the target.
    fs::create_directories(folder / "thư mục.mp4");
    // The name already has its extension, so it goes straight to the copy, which cannot replace a
    // folder.
    dialog_answers({(folder / "thư mục.mp4").string()});
    EXPECT_EQ(post("/api/save-as", {{"file", "P/v.mp4"}}).status, 500);
    EXPECT_TRUE(fs::is_directory(folder / "thư mục.mp4"));

    // A copy that fails half-way: no file may grow past 1 MiB for now.
    dialog_answers({(folder / "v.mp4").string()});
    // The optional allows the limit to be lifted right after the request, before the test reads
    // and compares files.
    std::optional<test::FileSizeCap> cap(std::in_place, 1 << 20);
    const auto reply = post("/api/save-as", {{"file", "P/v.mp4"}});
    cap.reset();
    EXPECT_EQ(reply.status, 500) << reply.body;
    EXPECT_EQ(read_file(folder / "v.mp4"), "old target");
    // The old "v.mp4" and the folder are all that remains; a half-written copy would be a third
    // entry.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 2);
}

TEST_F(SaveOpen, OpenShowsFilesAndOpensFolders) {
    // Only the path is kept from this file: the whole output folder is removed below, so that the
    // first request has to create it again.
    const fs::path file = put("P/Ảnh 1.png");
    const fs::path outside = install_.path() / "ngoài";
    fs::create_directories(outside);
    test::write_file(outside / "a.txt", "x");
    fs::remove_all(root());

    // The answer is the same whether the path exists or not, so what really happened is read from
    // desktop_ at the end.
    const auto open = [&](const std::string& path) {
        EXPECT_EQ(post("/api/open", {{"path", path}}).body, R"({"ok":true})");
    };
    post("/api/open", json::object{});  // the output folder, made first
    EXPECT_TRUE(fs::is_directory(root()));
    put("P/Ảnh 1.png");
    open("P/Ảnh 1.png");
    // A missing file falls back to opening the output folder.
    open("P/missing.png");
    open("P");
    open(outside.string());
    open((outside / "a.txt").string());
    // A relative path is joined to the output folder and handed on with its ".." in place, as the
    // expected list shows.
    open("../ngoài/a.txt");
    open(std::string("P/Ảnh 1.png") + '\0' + "x");  // names nothing: the system would cut it
    // One entry for each of the eight requests, in order: files are shown in their folder, folders
    // are opened, and the missing name and the one with a NUL byte both open the output folder.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"folder", root().string()},
        {"show", file.string()},
        {"folder", root().string()},
        {"folder", (root() / "P").string()},
        {"folder", outside.string()},
        {"show", (outside / "a.txt").string()},
        {"show", (root() / "../ngoài/a.txt").string()},
        {"folder", root().string()},
    };
    EXPECT_EQ(desktop_.calls(), expected);
}

}  // namespace
}  // namespace corvane::api
