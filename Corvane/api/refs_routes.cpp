// Reference files from the user's machine: uploads kept in the data folder, and the local
// paths of files or of a folder's images or videos chosen in the window's dialogs.
#include "api/refs_routes.hpp"

#include "api/http/records.hpp"
#include "api/http/replies.hpp"
#include "api/http/server.hpp"
#include "api/media_kinds.hpp"
#include "api/natural_order.hpp"
#include "db/store.hpp"
#include "paths.hpp"
#include "util/files.hpp"

#include <boost/describe/class.hpp>
#include <boost/json/array.hpp>

#include <algorithm>
#include <cstdint>
#include <stdexcept>

namespace corvane::api {

struct UploadIn {
    Required<std::string> name;
    Required<std::string> data;
};
BOOST_DESCRIBE_STRUCT(UploadIn, (), (name, data))

struct PickQuery {
    bool video = false;
};
BOOST_DESCRIBE_STRUCT(PickQuery, (), (video))

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// The value of a character of the standard alphabet, or -1.
int sextet(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// The extension of the name's last part ("/" or "\" between parts), lower-cased.
std::string upload_extension(std::string_view name) {
    // Both separators are cut here, whatever the platform: C:\shots\Cat.PNG leaves Cat.PNG, whose
    // extension is then lower-cased.
    const auto slash = name.find_last_of("/\\");
    if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
    return util::files::lower_ascii(util::files::extension_of(name));
}

json::array to_json(const std::vector<std::string>& paths) {
    json::array list;
    for (const auto& path : paths)
        list.emplace_back(path);
    return list;
}

Response upload(const Request& request) {
    const auto in = read_body<UploadIn>(request);
    // Only the extension of the client's name reaches the disk; the rest of the stored name is a
    // new id. The full name is merely echoed in the answer.
    const std::string ext = upload_extension(*in.name);
    if (!is_image_name(ext) && !is_video_name(ext)) {
        throw HttpError(400, "Chỉ nhận file ảnh hoặc video");
    }
    const std::string_view data = *in.data;
    // The text may be a data URL such as data:image/png;base64,QUJD. The base64 alphabet has no
    // comma, so whatever follows the last one is the payload; without a comma the whole text is.
    const auto comma = data.rfind(',');
    // Decoded before any file exists, so a bad body leaves nothing behind.
    const std::string bytes =
        decode_base64(comma == std::string_view::npos ? data : data.substr(comma + 1));
    const fs::path folder = paths::get().REFS;
    // The bytes go to a temporary file in the target's own folder, so giving it the final name is
    // a move within one folder.
    util::files::TempFile temp(folder, bytes);
    fs::path target = folder / (db::new_id() + ext);
    while (!temp.move_to(target))  // never over another upload
        target = folder / (db::new_id() + ext);
    return json_reply(
        ok({{"path", json::string(target.string())}, {"name", json::string(*in.name)}}));
}

Response pick_files(const Request& request, const Hooks& hooks) {
    const auto query = read_query<PickQuery>(request);
    // The hook hands back a callable, which may be empty; that is answered with 400 before any
    // dialog is tried.
    const auto pick = hooks.pick_files();
    if (!pick) throw HttpError(400, "Không mở được hộp thoại");
    std::vector<std::string> paths = pick(query.video);
    std::erase_if(paths, [](const std::string& p) { return !util::files::outside_path(p); });
    // Runs after the path check. Without `video` nothing is filtered by kind here, whereas
    // pick_folder tests for image names in that case.
    if (query.video) std::erase_if(paths, [](const std::string& p) { return !is_video_name(p); });
    return json_reply(ok({{"paths", to_json(paths)}}));
}

Response pick_folder(const Request& request, const Hooks& hooks) {
    const auto query = read_query<PickQuery>(request);
    const auto pick = hooks.pick_folder();
    if (!pick) throw HttpError(400, "Không mở được hộp thoại");
    const auto folder = pick();
    // A folder whose text names none counts as none chosen.
    if (!folder || folder->empty() || !util::files::outside_path(*folder)) {
        return json_reply(ok({{"paths", json::array()}}));
    }
    std::vector<std::string> names;
    // Looks at the folder's direct entries only, not into subfolders. The iterator's order is
    // unspecified, hence the sort below, which works on bare names before the folder is put in
    // front again.
    for (const auto& entry : fs::directory_iterator(*folder)) {
        std::string name = entry.path().filename().string();
        if (query.video ? is_video_name(name) : is_image_name(name))
            names.push_back(std::move(name));
    }
    natural_sort(names);
    std::vector<std::string> paths;
    for (const auto& name : names)
        paths.push_back((fs::path(*folder) / name).string());
    return json_reply(ok({{"paths", to_json(paths)}, {"folder", json::string(*folder)}}));
}

}  // namespace

std::string decode_base64(std::string_view text) {
    // The whole text is checked first, so a character outside ASCII is refused even where it
    // follows the closing pad and would otherwise be ignored.
    if (std::any_of(text.begin(), text.end(), [](unsigned char c) { return c >= 0x80; })) {
        throw std::invalid_argument("Dữ liệu base64 có ký tự ngoài ASCII");
    }
    std::string bytes;
    // Three bytes for each full group of four, plus room for a partial one: 7 characters reserve 6
    // bytes.
    bytes.reserve(text.size() / 4 * 3 + 3);
    std::uint32_t bits = 0;
    std::size_t quad = 0;  // characters of the current group of four
    std::size_t pads = 0;
    for (const char c : text) {
        if (c == '=') {
            // Two or three characters and enough "=" end the data; nothing after counts.
            if (quad >= 2 && quad + ++pads >= 4) {
                // Two characters carry 12 bits, of which the low 4 are filler: QQ gives 1040, and
                // 1040 >> 4 is 65, "A".
                if (quad == 2) bytes += static_cast<char>(bits >> 4);
                // Three characters carry 18 bits, of which the low 2 are filler: QUI gives 66824,
                // whose shifts by 10 and 2 leave the bytes 65 and 66, "AB".
                if (quad == 3) {
                    bytes += static_cast<char>(bits >> 10);
                    bytes += static_cast<char>(bits >> 2);
                }
                return bytes;
            }
            continue;
        }
        const int value = sextet(static_cast<unsigned char>(c));
        if (value < 0) continue;  // line breaks, blanks and the like
        bits = (bits << 6) | static_cast<std::uint32_t>(value);
        // A pad counts only towards the characters before it. Without the reset, the stray "=" in
        // QQ=QQ would still count later and let a single "=" close a group of two.
        pads = 0;
        if (++quad == 4) {
            // The group's 24 bits leave from the top, each cast keeping the low 8: QUJD becomes
            // "ABC".
            bytes += static_cast<char>(bits >> 16);
            bytes += static_cast<char>(bits >> 8);
            bytes += static_cast<char>(bits);
            bits = 0;
            quad = 0;
        }
    }
    // Left-over characters without enough padding are an error, so QQ and QQ= both throw, while an
    // empty text gives empty bytes.
    if (quad != 0) throw std::invalid_argument("Dữ liệu base64 không trọn vẹn");
    return bytes;
}

void add_refs_routes(Router& router, const Hooks& hooks) {
    // Only the upload is registered with a body limit of its own, as its body carries a whole
    // file.
    router.add("POST", "/api/refs/upload", PlainHandler(upload), UPLOAD_BODY_LIMIT);
    router.add("POST", "/api/refs/pick-files",
               PlainHandler([&hooks](Request& request) { return pick_files(request, hooks); }));
    router.add("POST", "/api/refs/pick-folder",
               PlainHandler([&hooks](Request& request) { return pick_folder(request, hooks); }));
}

}  // namespace corvane::api
