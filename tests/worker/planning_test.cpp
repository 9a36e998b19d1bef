// Task planning: every mode, the repetition of prompts and references, characters first, and
// the references of continuation tasks.
#include "worker/planning.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

namespace corvane::worker {
namespace {

using db::RefItem;

// Checks how a request, its prompts and its references become a list of tasks. The small builders
// below make references of each role, a table pairs requests with the plans they should give, and
// one loop compares each plan and also the size computed from the request and prompt count alone.
// Separate tests cover characters, the filter for reference paths and the JSON text stored for
// references. Expected plans are compared whole, so the order of tasks and of references within a
// task counts.
RefItem plain(const std::string& path) {
    return {path, "ref", ""};
}
RefItem model(const std::string& path) {
    return {path, "model", "người mẫu"};
}
RefItem rotate(const std::string& path, const std::string& label = "bộ đồ") {
    return {path, "rotate", label};
}
RefItem video(const std::string& path) {
    return {path, "video", "video tham chiếu"};
}
RefItem character(const std::string& path, const std::string& name) {
    return {path, "character", name};
}

// Characters are switched off in the base request, so a case shows only the effect of the fields
// it sets.
CreateIn request(const std::string& kind = "image") {
    CreateIn c;
    c.project_id.value = "p";
    c.kind.value = kind;
    c.use_characters = false;
    return c;
}

struct PlanCase {
    std::string name;
    CreateIn c;
    std::vector<std::string> prompts;
    std::vector<PlannedTask> plan;
};

std::vector<PlanCase> cases() {
    std::vector<PlanCase> out;
    // The number of tasks is the larger of prompts and groups. Seven references in pairs make four
    // groups, so with three prompts the fourth task starts over at p1 and takes the single r7
    // left.
    auto pair = request();
    pair.refs = {"r1", "r2", "r3", "r4", "r5", "r6", "r7"};
    pair.ref_group = 2;
    out.push_back({"pairs of two, prompts repeat",
                   pair,
                   {"p1", "p2", "p3"},
                   {{"p1", {plain("r1"), plain("r2")}},
                    {"p2", {plain("r3"), plain("r4")}},
                    {"p3", {plain("r5"), plain("r6")}},
                    {"p1", {plain("r7")}}}});

    // The other way round, five prompts and two groups make five tasks. Prompts start over when
    // they run out, but groups do not, so p3 to p5 go without references.
    auto single = request();
    single.refs = {"r1", "r2"};
    out.push_back(
        {"groups never repeat",
         single,
         {"p1", "p2", "p3", "p4", "p5"},
         {{"p1", {plain("r1")}}, {"p2", {plain("r2")}}, {"p3", {}}, {"p4", {}}, {"p5", {}}}});

    out.push_back({"no references", request(), {"p1", "p2"}, {{"p1", {}}, {"p2", {}}}});

    for (const std::int64_t group : {0, -3}) {
        auto low = request();
        low.refs = {"r1", "r2"};
        low.ref_group = group;
        out.push_back({"group " + std::to_string(group) + " is 1",
                       low,
                       {"p"},
                       {{"p", {plain("r1")}}, {"p", {plain("r2")}}}});
    }

    // A group size is held between 1 and 20. With 50 asked for, the 21 references split into 20
    // and 1, and the only prompt runs twice.
    auto big = request();
    std::vector<RefItem> twenty;
    for (int i = 1; i <= 21; ++i) {
        big.refs.push_back("r" + std::to_string(i));
        if (i <= 20) twenty.push_back(plain("r" + std::to_string(i)));
    }
    big.ref_group = 50;
    out.push_back({"group 50 is 20", big, {"p"}, {{"p", twenty}, {"p", {plain("r21")}}}});

    auto shared = request();
    shared.ref_mode = "shared";
    // The group size has no effect in shared mode: it is 1 here, yet each prompt gets both
    // references.
    shared.ref_group = 1;
    shared.refs = {"r1", "r2"};
    out.push_back({"shared",
                   shared,
                   {"p1", "p2", "p3"},
                   {{"p1", {plain("r1"), plain("r2")}},
                    {"p2", {plain("r1"), plain("r2")}},
                    {"p3", {plain("r1"), plain("r2")}}}});

    // In model mode every task gets all model images and then one rotating image, while the
    // ordinary refs are left out. Three rotating images against two prompts make three tasks, so
    // p1 returns with o3.
    auto models = request();
    models.mode = "model";
    models.model_refs = {"m1", "m2"};
    models.rotate_refs = {"o1", "o2", "o3"};
    models.refs = {"ignored"};
    out.push_back({"model with rotating images",
                   models,
                   {"p1", "p2"},
                   {{"p1", {model("m1"), model("m2"), rotate("o1")}},
                    {"p2", {model("m1"), model("m2"), rotate("o2")}},
                    {"p1", {model("m1"), model("m2"), rotate("o3")}}}});

    auto plain_models = request();
    plain_models.mode = "model";
    plain_models.model_refs = {"m1"};
    out.push_back({"model without rotating images",
                   plain_models,
                   {"p1", "p2"},
                   {{"p1", {model("m1")}}, {"p2", {model("m1")}}}});

    // The default label is chosen only when the field is empty, before blanks are trimmed. A label
    // of blanks alone therefore ends up empty and does not get the default.
    for (const auto& [label, shown] : std::vector<std::pair<std::string, std::string>>{
             {"", "bộ đồ"}, {"  váy đỏ  ", "váy đỏ"}, {"   ", ""}}) {
        auto labelled = request("video");
        labelled.mode = "model";
        labelled.model_refs = {"m1"};
        labelled.rotate_refs = {"o1"};
        labelled.rotate_label = label;
        out.push_back({"rotate label '" + label + "'",
                       labelled,
                       {"p"},
                       {{"p", {model("m1"), rotate("o1", shown)}}}});
    }

    // A remix makes one task per video, with the video ahead of the other references. Files
    // without a video extension, such as notes.txt, are dropped, and the extension's case does not
    // matter. Two videos remain, so p1 is used twice.
    auto remix = request("remix");
    remix.videos = {"A.mp4", "B.MOV", "notes.txt"};
    remix.refs = {"C.png", "D.png"};
    remix.ref_mode = "shared";
    out.push_back({"remix",
                   remix,
                   {"p1"},
                   {{"p1", {video("A.mp4"), plain("C.png"), plain("D.png")}},
                    {"p1", {video("B.MOV"), plain("C.png"), plain("D.png")}}}});
    return out;
}

TEST(Planning, EveryMode) {
    for (const auto& c : cases()) {
        EXPECT_EQ(plan_tasks(c.c, c.prompts, {}), c.plan) << c.name;
        // The size reckoned beforehand is the plan's.
        const PlanSize size = plan_size(c.c, c.prompts.size());
        std::size_t references = 0;
        for (const auto& task : c.plan)
            references += task.refs.size();
        EXPECT_EQ(size.tasks, c.plan.size()) << c.name;
        EXPECT_EQ(size.references, references) << c.name;
    }
}

TEST(Planning, CharactersComeFirstInTheOrderThePromptNamesThem) {
    // Lan stands first in this list but second in the prompt, so the expected order can only come
    // from the prompt. A name counts with or without "@", and each character brings all its
    // images.
    const std::vector<characters::CharacterRow> chars{
        {"c1", "Lan", "", {"lan1.png", "lan2.png"}, 1},
        {"c2", "Minh", "", {"minh.png"}, 2},
    };
    auto c = request();
    c.use_characters = true;
    c.ref_mode = "shared";
    c.refs = {"r1"};
    const std::vector<PlannedTask> plan{
        {"@Minh gặp Lan",
         {character("minh.png", "Minh"), character("lan1.png", "Lan"), character("lan2.png", "Lan"),
          plain("r1")}},
        {"phong cảnh", {plain("r1")}},
    };
    EXPECT_EQ(plan_tasks(c, {"@Minh gặp Lan", "phong cảnh"}, chars), plan);
    // Switched off, the names in the prompt have no effect even though the characters are still
    // passed in.
    c.use_characters = false;
    EXPECT_EQ(plan_tasks(c, {"@Minh gặp Lan"}, chars),
              (std::vector<PlannedTask>{{"@Minh gặp Lan", {plain("r1")}}}));
}

TEST(Planning, PathRefsKeepOnlyRegularFiles) {
    test::TempDir dir;
    const auto image = (dir / "a.png").string();
    const auto clip = (dir / "CLIP.MP4").string();
    const auto pipe = (dir / "pipe.png").string();
    test::write_file(image, "x");
    test::write_file(clip, "x");
    std::filesystem::create_directory(dir / "folder.png");
    // A named pipe exists and has an image's extension, but opening one to read can block until
    // someone writes, so a check for existence alone would not do.
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    // The refs that remain keep the order given. The role follows the extension in any case, so
    // CLIP.MP4 is a video.
    const auto refs = _path_refs(
        {image, (dir / "missing.png").string(), clip, (dir / "folder.png").string(), pipe});
    EXPECT_EQ(refs, (std::vector<RefItem>{{image, "ref", ""}, {clip, "video", ""}}));
}

TEST(Planning, TheRefsColumnKeepsKeyOrderAndNonAscii) {
    EXPECT_EQ(refs_json({}), "[]");
    // The text is compared byte for byte: path, role, label in that order, a space after each
    // colon and comma, and non-ASCII letters written unescaped.
    EXPECT_EQ(refs_json({{"/ảnh/a.png", "character", "Lan"}, {"b.mp4", "video", ""}}),
              R"([{"path": "/ảnh/a.png", "role": "character", "label": "Lan"}, )"
              R"({"path": "b.mp4", "role": "video", "label": ""}])");
}

}  // namespace
}  // namespace corvane::worker
