/*
 * Shows and stores the program's settings. Reading joins the stored pairs with a few computed
 * values; saving takes a body in which any setting may be missing and touches only those given.
 * The output folder comes first, since it can fail: it is made absolute, created, optionally
 * filled with the old results and only then stored, and a refusal there leaves the later settings
 * unchanged. VPN changes are stored and then applied through the runner, to which the handlers
 * hold a reference.
 */
#include "api/settings_routes.hpp"

#include "api/http/records.hpp"
#include "api/http/replies.hpp"
#include "api/output_move.hpp"
#include "db/activity_log.hpp"
#include "db/settings.hpp"
#include "engine/vpn/vpn.hpp"
#include "paths.hpp"
#include "platform/secrets.hpp"
#include "stats/stats.hpp"
#include "util/utf8.hpp"
#include "worker/naming.hpp"

#include <boost/describe/class.hpp>

#include <algorithm>
#include <optional>

namespace corvane::api {

// An absent setting stays nullopt, which keeps "not given" apart from false, 0 or an empty text.
// move_old is not a setting itself and matters only together with output_dir.
struct SettingsIn {
    std::optional<std::string> output_dir;
    std::optional<std::int64_t> max_retries;
    std::optional<std::int64_t> image_timeout;
    std::optional<std::int64_t> video_timeout;
    std::optional<bool> tour_done;
    std::optional<bool> stats_enabled;
    std::optional<bool> use_topup;
    std::optional<bool> video_when_out;
    std::optional<bool> touch_vpn;
    std::optional<std::string> vpn_location;
    bool move_old = false;
};
BOOST_DESCRIBE_STRUCT(SettingsIn, (),
                      (output_dir, max_retries, image_timeout, video_timeout, tour_done,
                       stats_enabled, use_topup, video_when_out, touch_vpn, vpn_location, move_old))

namespace {

namespace json = boost::json;

Response settings() {
    json::object view;
    for (const auto& [key, value] : db::all_settings())
        view[key] = value;
    // Computed values are written after the stored ones, so they win if a key is the same. This
    // one names the folder in force even while output_dir is empty.
    view["output_dir_effective"] = worker::output_root().string();
    view["version"] = paths::VERSION;
    view["stats_active"] = stats::active();
    return json_reply(view);
}

std::string_view flag(bool on) {
    return on ? "1" : "0";
}

// A relative folder would depend on the working folder of each start: it is taken against
// the install folder. The empty text stays: it means the default folder.
std::string absolute_output(const std::string& text) {
    if (text.empty()) return text;
    const fs::path folder(text);
    if (folder.is_absolute()) return text;
    // Normalised by text alone, so the folder need not exist yet: ../out against /opt/app becomes
    // /opt/out.
    return (paths::get().BASE / folder).lexically_normal().string();
}

// The folders above included; a place where it cannot be is the user's to change.
void make_output_folder(const fs::path& folder) {
    try {
        // A folder that already exists passes, as create_directories reports no error for it.
        fs::create_directories(folder);
    } catch (const fs::filesystem_error&) {
        throw HttpError(400, "Không tạo được thư mục " + folder.string() +
                                 " — hãy chọn thư mục khác, ở nơi bạn có quyền ghi");
    }
}

// The program's folders, which a move of results never takes away.
KeptFolders program_folders() {
    const auto& folders = paths::get();
    // The key file's folder is listed by itself, so it is kept even if it lies outside DATA.
    return kept_folders(folders.BASE, {folders.DATA, platform::secrets::key_file().parent_path()});
}

// The new folder is stored only once the old entries are across, so that a failed move
// leaves the old folder in force with everything still in it.
std::optional<MoveReport> save_output_dir(const std::string& given, bool move_old) {
    // Read before anything is stored; afterwards output_root would already follow the new setting.
    const fs::path old_root = worker::output_root();
    const std::string folder = absolute_output(util::utf8::strip(given));
    // An empty text, the default folder, is not created at this point; only a move below needs it
    // to exist.
    if (!folder.empty()) make_output_folder(folder);
    // The early exits call this directly, while the move receives it as a callback and so controls
    // the moment of storing.
    const auto store = [&folder] { db::set_setting("output_dir", folder); };
    if (!move_old) {
        store();
        return std::nullopt;
    }
    // output_root_for turns the empty text into the default folder. weakly_canonical resolves
    // links and dots and accepts a path whose end does not exist, so two spellings such as
    // /data/out and /data/x/../out compare equal.
    const fs::path new_root = fs::weakly_canonical(fs::absolute(worker::output_root_for(folder)));
    const fs::path old_resolved = fs::weakly_canonical(fs::absolute(old_root));
    // With the same folder, or no old folder on disk, there is nothing to move: the setting is
    // stored, and the empty result leads to a plain ok without counts.
    if (old_resolved == new_root || !fs::is_directory(old_resolved)) {
        store();
        return std::nullopt;
    }
    // The default folder is not made by the reset itself; the entries need it.
    make_output_folder(new_root);
    MoveReport report;
    // Only file system errors become this 500 answer; anything else thrown by the move passes
    // through unchanged.
    try {
        report = move_output_entries(old_resolved, new_root, program_folders(), store);
    } catch (const fs::filesystem_error& error) {
        throw HttpError(500, "Không chuyển được file sang thư mục mới (" + error.code().message() +
                                 ") — thư mục kết quả vẫn là thư mục cũ, không file nào bị mất");
    }
    db::log("[HỆ THỐNG] Chuyển kết quả sang thư mục mới: đã chuyển " +
            std::to_string(report.moved) + " mục, để lại " + std::to_string(report.left.size()) +
            " mục ở thư mục cũ");
    return report;
}

// The move's counts and the entries it left, after `ok`.
boost::json::object move_answer(const MoveReport& report) {
    boost::json::array entries;
    for (const auto& entry : report.left)
        entries.emplace_back(entry.string());
    // `left` is the number of entries that stayed behind and `left_entries` their paths, so the
    // two always agree.
    return ok({{"moved", report.moved},
               {"left", static_cast<int>(report.left.size())},
               {"left_entries", std::move(entries)}});
}

// Wording for the log only; the stored value is the location itself. Names other than the empty
// text and the two random choices are shown as they are.
std::string vpn_label(std::string_view location) {
    if (location.empty()) return "Touch VPN tự chọn (Best Choice)";
    if (location == engine::vpn::RANDOM) return "mỗi tài khoản một nơi ngẫu nhiên";
    if (location == engine::vpn::RANDOM_US) return "mỗi tài khoản một nơi ngẫu nhiên ở Mỹ";
    return std::string(location);
}

std::string accepted_location(const std::string& given) {
    const auto& rows = engine::vpn::LOCATIONS;
    // The list is matched exactly. An unknown location is not refused but becomes the empty text,
    // which vpn_label describes as Touch VPN's own choice.
    const bool known = given == engine::vpn::RANDOM || given == engine::vpn::RANDOM_US ||
                       std::find(rows.begin(), rows.end(), given) != rows.end();
    return known ? given : "";
}

// The steps run in a fixed order; each runs only for a field that is given.
Response settings_save(worker::Runner& runner, const Request& request) {
    const auto in = read_body<SettingsIn>(request);
    std::optional<MoveReport> move;
    if (in.output_dir) move = save_output_dir(*in.output_dir, in.move_old);
    // Each of the three numbers is stored only if given, and a negative one is raised to 0: -5 is
    // stored as 0.
    for (const auto& [key, value] :
         {std::pair{"max_retries", in.max_retries}, std::pair{"image_timeout", in.image_timeout},
          std::pair{"video_timeout", in.video_timeout}}) {
        if (value) db::set_setting(key, std::max<std::int64_t>(0, *value));
    }
    if (in.video_when_out) {
        db::set_setting("video_when_out", flag(*in.video_when_out));
        db::log(std::string("[TÀI KHOẢN] ") +
                (*in.video_when_out ? "Hết hạn mức và token vẫn tạo ảnh & video (chậm hơn)"
                                    : "Hết hạn mức và token thì dừng tài khoản"));
    }
    if (in.vpn_location) {
        // From here on the accepted value is used, so the setting and the log agree even when the
        // given one was unknown.
        const std::string location = accepted_location(*in.vpn_location);
        db::set_setting("vpn_location", location);
        // The call carries no value, so the setting has to be stored before it; the same holds for
        // touch_vpn below.
        runner.apply_vpn_settings();
        db::log("[VPN] Vị trí VPN: " + vpn_label(location) + " — áp dụng từ tác vụ kế tiếp");
    }
    // Handled after the location, so a request that gives both applies the switch with the new
    // location already stored.
    if (in.touch_vpn) {
        db::set_setting("touch_vpn", flag(*in.touch_vpn));
        runner.apply_vpn_settings();
        db::log(std::string("[VPN] ") +
                (*in.touch_vpn ? "Bật Touch VPN cho Chrome tài khoản (tài khoản có proxy thì không "
                                 "dùng VPN) — áp dụng từ tác vụ kế tiếp"
                               : "Tắt Touch VPN — đóng/mở lại Chrome của tài khoản (Làm mới "
                                 "phiên) để gỡ hẳn"));
    }
    if (in.use_topup) {
        db::set_setting("use_topup", flag(*in.use_topup));
        db::log(std::string("[TÀI KHOẢN] ") +
                (*in.use_topup ? "Cho phép dùng token bổ sung khi hết hạn mức tuần"
                               : "Không dùng token bổ sung — hết hạn mức tuần là dừng tài khoản"));
    }
    if (in.stats_enabled) db::set_setting("stats_enabled", flag(*in.stats_enabled));
    if (in.tour_done) db::set_setting("tour_done", flag(*in.tour_done));
    // The counts appear only when entries were really moved; every other save answers a bare ok.
    return json_reply(move ? move_answer(*move) : ok());
}

Response settings_pick_output(const Hooks& hooks) {
    const auto pick = hooks.pick_folder();
    if (!pick) throw HttpError(400, "Không mở được hộp thoại");
    // A cancelled dialog gives an empty path. Nothing is stored here: the choice takes effect only
    // when it is posted back as output_dir.
    const std::string path = pick().value_or("");
    return json_reply(ok({{"path", boost::json::string(path)}}));
}

}  // namespace

// `runner` and `hooks` are captured by reference, so both must outlive the router.
void add_settings_routes(Router& router, worker::Runner& runner, const Hooks& hooks) {
    router.add("GET", "/api/settings", PlainHandler([](Request&) { return settings(); }));
    router.add("POST", "/api/settings", PlainHandler([&runner](Request& request) {
                   return settings_save(runner, request);
               }));
    router.add("POST", "/api/settings/pick-output",
               PlainHandler([&hooks](Request&) { return settings_pick_output(hooks); }));
}

}  // namespace corvane::api
