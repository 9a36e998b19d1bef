/*
 * Builds the two kinds of request text that a film needs: one for the outline, then one for each
 * group of scenes to be written. The scene count is first brought into range, and the length and
 * the beat positions in the outline request are derived from it. The batch request is built from
 * the accepted outline and repeats its characters, places and scenes in full. The functions keep
 * no state, so the same input gives the same text, which lets a caller send a request again.
 */
#include "writer/film_texts.hpp"

#include "writer/request_texts.hpp"
#include "writer/text_pieces.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <utility>
#include <vector>

namespace corvane::writer {
namespace {

// Where each beat falls, as a fraction of the film, and its label.
constexpr std::array<std::pair<double, std::string_view>, 7> kBeatMarks{{
    {0, "Mở đầu — câu hỏi kịch tính hiện ngay bằng hình ảnh"},
    {0.1, "Biến cố khởi đầu"},
    {0.25, "Quyết định bước vào cuộc"},
    {0.5, "Điểm giữa — thắng giả hoặc thua giả, đổi hướng"},
    {0.75, "Mất tất cả — điểm thấp nhất"},
    {0.85, "Cao trào"},
    {1, "Kết — trạng thái mới, câu kết đắt"},
}};

// These keys are the ones _norm_outline() reads, so rename them in both places. The number under
// "scene" is the exception: it is asked for but replaced by a count when the reply is read. The
// pieces join without a separator, so a space at the end of a piece is part of the text.
constexpr std::string_view kOutlineExample =
    R"j({"title": "tên phim", "logline": "1 câu tóm tắt", "question": "câu hỏi kịch tính )j"
    R"j(chính", "theme": "thông điệp", "ending_line": "câu kết đắt", "style": "1 câu phong cách )j"
    R"j(hình ảnh chung cho cả phim", "characters": [{"name": "tên", "role": "vai trò", "want": )j"
    R"j("muốn gì", "need": "cần gì", "flaw": "điểm yếu", "look": "mô tả ngoại hình + trang )j"
    R"j(phục cố định", "voice": "giọng nói"}], "locations": [{"name": "tên bối cảnh", "look": )j"
    R"j("mô tả cố định"}], "scenes": [{"scene": 1, "act": 1, "beat": "nhịp", "location": "tên )j"
    R"j(bối cảnh", "characters": ["tên"], "turn": "NHƯNG… / VẬY NÊN…", "summary": "chuyện xảy )j"
    R"j(ra trong cảnh, 1–2 câu"}]})j";

// The raw string needs its `j` delimiter: the dialogue sample contains a closing parenthesis
// followed by a quote, which would end a plain raw string early.
constexpr std::string_view kBatchExample =
    R"j({"scenes": [{"scene": 1, "camera": "góc máy, chuyển động", "dialogue": "lời thoại )j"
    R"j((trống nếu không có)", "prompt": "prompt đầy đủ"}]})j";

// Items of a list, one line each, joined by line breaks.
template <class T, class Line>
std::string lines_of(const std::vector<T>& items, Line&& line) {
    // The break goes in front of an item once something has been written, so there is none at the
    // end and an empty list gives "". This relies on the first line not being empty, which holds
    // for the callers here because their lines start with fixed text or a number.
    std::string out;
    for (const auto& item : items) {
        if (!out.empty()) out += '\n';
        out += line(item);
    }
    return out;
}

}  // namespace

std::int64_t film_scene_count(std::int64_t count) {
    // 0 becomes 12 before the clamp, so it does not end up as 4. Other values are only clamped: 3
    // gives 4, 100 gives 40, and a negative count gives 4.
    return std::clamp<std::int64_t>(count == 0 ? 12 : count, 4, 40);
}

std::string film_length(std::int64_t n) {
    // printf rounds the double's exact value, ties to even, as the stated lengths need.
    char buf[32];
    // 12 scenes are 108 seconds, printed as "1.8". Exact ties go to the even digit: 5 scenes are
    // 0.75 minutes and give "0.8", while 15 are 2.25 and give "2.2".
    std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(n) * 9 / 60);
    return buf;
}

// Spreads the beats over the n - 1 steps between the first and the last scene, so mark 0 lands on
// scene 1 and mark 1 on scene n. For 12 scenes the result is 1, 2, 4, 7, 9, 10, 12; the middle one
// comes from 0.5 × 11 = 5.5, rounded to 6, plus 1. Short films put several beats on one scene: 4
// scenes give 1, 1, 2, 3, 3, 4, 4.
std::array<std::int64_t, 7> beat_scenes(std::int64_t n) {
    std::array<std::int64_t, 7> scenes{};
    for (std::size_t i = 0; i < kBeatMarks.size(); ++i) {
        // nearbyint rounds an exact half to even (0.85 × 10 is 8.5 and gives 8).
        scenes[i] = 1 + static_cast<std::int64_t>(
                            std::nearbyint(kBeatMarks[i].first * static_cast<double>(n - 1)));
    }
    return scenes;
}

// Beats that share a scene are still listed separately, so a 4-scene film names scene 1 twice,
// with two different labels.
std::string _beats(std::int64_t n) {
    const auto scenes = beat_scenes(n);
    std::string out;
    for (std::size_t i = 0; i < kBeatMarks.size(); ++i) {
        if (i > 0) out += "; ";
        out += "cảnh " + std::to_string(scenes[i]) + ": " + std::string(kBeatMarks[i].second);
    }
    return out;
}

// `f.idea` is dereferenced without a check, so the request must carry an idea by the time it gets
// here. The scene count goes through film_scene_count() first, and the clip count, the length, the
// beats and the closing reminder all use that one number, so the text cannot contradict itself.
std::string build_film_outline(const FilmIn& f, std::string_view char_rule) {
    const std::int64_t n = film_scene_count(f.count);
    const std::string count = std::to_string(n);
    const std::string info =
        info_block("Ý tưởng: ", *f.idea,
                   {{"Thể loại phim: ", f.genre, " — tôn trọng quy ước của thể loại này"},
                    {"Phong cách hình ảnh: ", f.style},
                    {"Yêu cầu thêm: ", f.extra}});
    // Both branches are string literals, which live as long as the program, so a view of them is
    // enough.
    const std::string_view dialogue_rule =
        f.dialogue ? "Có lời thoại tiếng Việt tự nhiên, ngắn (mỗi cảnh tối đa 2 câu, mỗi câu ≤ 15 "
                     "chữ) — lời thoại phải đẩy truyện hoặc lộ tính cách, không kể lể."
                   : "Không lời thoại: kể bằng hành động, nét mặt, âm thanh và nhạc.";
    return "Bạn là biên kịch phim ngắn chuyên nghiệp. Phim sẽ được AI tạo thành " + count +
           " clip, mỗi clip 8–10 giây (tổng ~" + film_length(n) + " phút), tỷ lệ " +
           std::string(ratio_label(f.ratio)) +
           ", rồi ghép lại.\n"
           "BƯỚC NÀY CHỈ VIẾT DÀN Ý + HỒ SƠ NHÂN VẬT / BỐI CẢNH (chưa viết prompt).\n\n" +
           info +
           "\n\nCÁCH VIẾT (bắt buộc):\n"
           "1. Nghĩ TRƯỚC câu kết đắt giá (câu thoại hoặc hình ảnh cuối khiến người xem nhớ), "
           "rồi chọn một câu hỏi kịch tính chính mà cả phim trả lời. Cảnh 1 phải cho thấy câu "
           "hỏi đó bằng HÌNH ẢNH ngay 2 giây đầu.\n"
           "2. Cấu trúc 3 hồi, nhịp gợi ý: " +
           _beats(n) +
           ".\n"
           "3. Giữa hai cảnh liền nhau chỉ nối bằng \"NHƯNG…\" (thêm trở ngại) hoặc \"VẬY NÊN…\" "
           "(hệ quả) — cấm kiểu \"và rồi / sau đó\". Mỗi cảnh phải làm tình thế thay đổi.\n"
           "4. Nhân vật chính có điều muốn (bên ngoài), điều thật sự cần (bên trong) và điểm yếu; "
           "cuối phim phải thay đổi hoặc trả giá. Mỗi nhân vật có 1 câu mô tả ngoại hình CỐ ĐỊNH "
           "(tuổi, dáng, tóc, mặt, trang phục, phụ kiện dễ nhận) 25–45 chữ — sẽ được lặp nguyên "
           "văn ở mọi cảnh. Tối đa 4 nhân vật, mỗi cảnh tối đa 3 người.\n"
           "5. Thứ gì được cài ở đầu (đồ vật, câu nói, chi tiết) phải được dùng lại ở cao trào "
           "hoặc kết.\n"
           "6. Mỗi cảnh = MỘT hành động chính quay được trong 8–10 giây ở MỘT bối cảnh; cả phim "
           "tối đa 5 bối cảnh, mỗi bối cảnh có 1 câu mô tả cố định.\n"
           "7. " +
           std::string(dialogue_rule) +
           "\n"
           "8. Không dùng người nổi tiếng, logo, nhãn hiệu thật, máu me ghê rợn hay nội dung "
           "người lớn." +
           std::string(char_rule) + "\n\nCHỈ trả về JSON hợp lệ trong khối " + std::string(kFence) +
           "json, không giải thích, đúng mẫu (đủ " + count + " cảnh):\n" +
           json_example(kOutlineExample) + "\n" + std::string(kTextOnly);
}

std::string build_film_outline(const FilmIn& f) {
    return build_film_outline(f, _char_rule(f.characters));
}

// Carries the whole outline each time because an Ask opens a new conversation, where Muse has seen
// neither the outline request nor the earlier batches. `batch` may be any selection of the
// outline's scenes, which is how a second request can ask for just those still missing.
std::string build_film_batch(const FilmIn& f, const FilmOutline& o,
                             std::span<const OutlineScene> batch) {
    // The fixed look is given word for word, since the rules below tell Muse to copy it into each
    // prompt. The voice is added only when the outline has one, to avoid empty brackets.
    const std::string characters = lines_of(o.characters, [](const FilmCharacter& c) {
        std::string line = "- " + c.name + ": " + c.look;
        if (!c.voice.empty()) line += " (giọng: " + c.voice + ")";
        return line;
    });
    const std::string locations =
        lines_of(o.locations, [](const FilmLocation& l) { return "- " + l.name + ": " + l.look; });
    // Lists the scenes of the whole film, not only those of the batch, so Muse can match a scene
    // to its neighbours as the continuity rule asks.
    const std::string scenes = lines_of(o.scenes, [](const OutlineScene& s) {
        return std::to_string(s.scene) + ". [" + s.location + "] " + s.summary;
    });
    // Numbers are listed one by one and not as a range, because a second request can have gaps,
    // for example "4, 6".
    std::string asked;
    for (const auto& s : batch) {
        if (!asked.empty()) asked += ", ";
        asked += std::to_string(s.scene);
    }
    // The dialogue choice needs its parentheses: `+` binds tighter than `?:`, so without them the
    // text built so far would become the condition.
    return "Bạn là đạo diễn kiêm chuyên gia viết prompt cho AI tạo video. Đây là phim \"" +
           o.title + "\" — " + o.logline + "\nPhong cách chung: " + o.style + " Tỷ lệ " +
           std::string(ratio_label(f.ratio)) +
           ".\n\nNHÂN VẬT (mô tả cố định — chép NGUYÊN VĂN vào prompt mỗi khi nhân vật xuất "
           "hiện):\n" +
           characters + "\n\nBỐI CẢNH (mô tả cố định — chép nguyên văn khi dùng):\n" + locations +
           "\n\nTOÀN BỘ DÀN Ý:\n" + scenes + "\n\nHãy viết prompt cho các cảnh: " + asked +
           ".\nQUY TẮC PROMPT:\n"
           "- Mỗi prompt là MỘT đoạn tiếng Việt, không xuống dòng, 80–150 chữ, đọc riêng vẫn "
           "hiểu (AI tạo từng clip riêng, không nhớ cảnh trước).\n"
           "- Thứ tự: phong cách chung + tỷ lệ → bối cảnh (nguyên văn) + thời điểm trong ngày → "
           "nhân vật (tên + mô tả nguyên văn) → MỘT hành động chính diễn ra trong 8–10 giây → góc "
           "máy và chuyển động máy → ánh sáng, màu → âm thanh nền; " +
           (f.dialogue ? "lời thoại ghi dạng: Tên nói bằng tiếng Việt, giọng …: \"câu ngắn\""
                       : "không lời thoại") +
           ".\n"
           "- Nối cảnh: trang phục, đạo cụ, vết thương, thời tiết, giờ trong ngày khớp cảnh liền "
           "trước; cảnh mở ra đúng trạng thái cảnh trước vừa kết thúc.\n"
           "- Cảm xúc phải thấy được trên nét mặt / cơ thể, không viết trừu tượng.\n"
           "- Không logo, nhãn hiệu thật, người nổi tiếng, chữ trên hình.\n\n"
           "CHỈ trả về JSON hợp lệ trong khối " +
           std::string(kFence) + "json, không giải thích, đúng mẫu:\n" +
           json_example(kBatchExample) + "\n" + std::string(kTextOnly);
}

}  // namespace corvane::writer
