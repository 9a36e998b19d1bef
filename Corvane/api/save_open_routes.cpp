// Handing result files over to the desktop: a copy saved where the user chooses, and a file
// or folder shown in the file manager.
#include "api/save_open_routes.hpp"

#include "api/http/records.hpp"
#include "api/http/replies.hpp"
#include "api/output_folder.hpp"
#include "util/files.hpp"
#include "worker/naming.hpp"

#include <boost/describe/class.hpp>

namespace corvane::api {

struct SaveIn {
    Required<std::string> file;
};
BOOST_DESCRIBE_STRUCT(SaveIn, (), (file))

struct OpenIn {
    std::string path;
};
BOOST_DESCRIBE_STRUCT(OpenIn, (), (path))

namespace {

// The chosen path, with the source's extension added when its last part has none.
std::string completed_target(const std::string& chosen, const fs::path& source) {
    if (!util::files::extension_of(fs::path(chosen).filename().string()).empty()) return chosen;
    return chosen + util::files::extension_of(source.filename().string());
}

// The chosen name is the user's to replace, the dialog having asked; a name this route
// completed is not: when it is taken, the dialog asks again, for that name in its folder.
Response save_as(const Request& request, const Hooks& hooks) {
    const auto in = read_body<SaveIn>(request);
    const auto source = output_file(resolved_output_root(), *in.file);
    if (!source) throw HttpError(404, "Không thấy file");
    const auto pick_save = hooks.pick_save();
    if (!pick_save) throw HttpError(400, "Chỉ dùng được trong cửa sổ app");
    const auto saved = [](const std::string& target) {
        return json_reply(ok({{"saved", boost::json::string(target)}}));
    };
    for (std::string proposed = source->filename().string();;) {
        const auto chosen = pick_save(proposed);
        if (!chosen || chosen->empty()) return json_reply(ok({{"saved", nullptr}}));
        const std::string target = completed_target(*chosen, *source);
        std::error_code ec;
        // Copying a file onto itself would empty it: it is already there.
        if (fs::equivalent(*source, target, ec)) return saved(target);
        if (target == *chosen) {
            util::files::copy_replacing(*source, target);
            return saved(target);
        }
        if (util::files::copy_exclusive(*source, target)) return saved(target);
        proposed = target;
    }
}

Response open_path(const Request& request, platform::Desktop& desktop) {
    const auto in = read_body<OpenIn>(request);
    const fs::path root = worker::output_root();
    const auto named = util::files::outside_path(in.path);
    // An absolute path stays itself; an empty one, or one that names nothing, is the folder.
    const fs::path wanted = named && !in.path.empty() ? root / *named : root;
    fs::create_directories(root);
    std::error_code ec;
    const fs::path target = fs::exists(wanted, ec) ? wanted : root;
    // Only a folder is handed to its opener; anything else is shown, never run.
    if (fs::is_directory(target, ec)) {
        desktop.open_folder(target);
    } else {
        desktop.show_file(target);
    }
    return json_reply(ok());
}

}  // namespace

void add_save_open_routes(Router& router, DesktopServices services) {
    // Tải xuống: hỏi nơi lưu rồi chép một bản file kết quả ra đó.
    router.add("POST", "/api/save-as", PlainHandler([services](Request& request) {
                   return save_as(request, services.hooks);
               }));
    // The file manager's helpers may take seconds to answer.
    router.add("POST", "/api/open", OutsideHandler{[services](Request& request) {
                   return open_path(request, services.desktop);
               }});
}

}  // namespace corvane::api
