// The packaged program with the app window's three dialogs answered from a file instead of a
// window, so that the interface tests can go through the native pickers and save-as in a
// plain browser. CORVANE_UI_DIALOGS names a JSON file that the test writes before each choice:
//   {"files": [paths], "folder": path or null, "save": path or null}
// A missing answer is a cancelled dialog. Each call is appended as one JSON line to the same
// name followed by ".calls". Without the variable no dialog exists, as in the real server run.

#include "api/hooks.hpp"
#include "util/files.hpp"

#include <boost/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// The program's own entry, renamed for this build (tests/ui/CMakeLists.txt).
int corvane_main(int argc, char** argv);

namespace {

namespace json = boost::json;

class AnsweredDialogs {
public:
    explicit AnsweredDialogs(std::string file) : file_(std::move(file)) {}

    std::vector<std::string> files(bool video) {
        record({{"hook", "files"}, {"video", video}});
        const json::value answers = read_answers();
        std::vector<std::string> paths;
        if (const auto* list = answers.as_object().if_contains("files"); list && list->is_array()) {
            for (const auto& path : list->as_array())
                paths.emplace_back(path.as_string());
        }
        return paths;
    }

    std::optional<std::string> folder() {
        record({{"hook", "folder"}});
        return text_answer("folder");
    }

    std::optional<std::string> save(const std::string& name) {
        record({{"hook", "save"}, {"name", name}});
        return text_answer("save");
    }

private:
    // No file yet: every dialog is cancelled.
    json::value read_answers() const {
        if (!std::filesystem::exists(file_)) return json::object();
        return json::parse(corvane::util::files::read_whole(file_));
    }

    std::optional<std::string> text_answer(const char* key) const {
        const json::value answers = read_answers();
        const auto* value = answers.as_object().if_contains(key);
        if (!value || !value->is_string()) return std::nullopt;
        return std::string(value->as_string());
    }

    void record(const json::object& call) {
        std::lock_guard lock(mutex_);
        std::ofstream(file_ + ".calls", std::ios::app) << json::serialize(call) << "\n";
    }

    std::string file_;
    std::mutex mutex_;
};

}  // namespace

int main(int argc, char** argv) {
    if (const char* file = std::getenv("CORVANE_UI_DIALOGS")) {
        static AnsweredDialogs dialogs{file};
        auto& hooks = corvane::api::hooks();
        hooks.set_pick_files([](bool video) { return dialogs.files(video); });
        hooks.set_pick_folder([] { return dialogs.folder(); });
        hooks.set_pick_save([](const std::string& name) { return dialogs.save(name); });
    }
    return corvane_main(argc, argv);
}
