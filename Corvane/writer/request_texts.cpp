/*
 * Builds the full text of a request for a prompt list or a short-video script. build_request joins
 * four blocks with blank lines between them: the task, the user's wishes, the writing rules and
 * the answer format with a JSON example. The rules come from COMMON_RULES, whose two marks
 * rules_block replaces with the sound clause and the line about saved characters from _char_rule.
 * The mode picks both the task text and the example, so the two must be changed together.
 */
#include "writer/request_texts.hpp"

#include "util/utf8.hpp"
#include "writer/text_pieces.hpp"

#include <algorithm>

namespace corvane::writer {
namespace {

constexpr std::string_view kSoundMark = "{sound}";
constexpr std::string_view kCharsMark = "{chars}";

// Starts with a comma and has no full stop, because it continues the sentence in COMMON_RULES that
// ends right after the mark.
constexpr std::string_view kSoundClause =
    ", âm thanh nền; lời thoại (nếu có) ghi dạng: Tên/nhân vật nói bằng tiếng Việt: "
    "\"câu ngắn ≤ 20 chữ\"";

// The rules block filled in; the inserted texts are never searched for marks.
std::string rules_block(std::string_view sound, std::string_view chars) {
    // Both marks must stand in COMMON_RULES, the sound mark before the character mark: the middle
    // piece is measured from the end of the first to the start of the second, and no result of
    // find is checked here.
    const std::string_view rules = COMMON_RULES;
    const std::size_t s = rules.find(kSoundMark);
    const std::size_t c = rules.find(kCharsMark);
    return std::string(rules.substr(0, s)) + std::string(sound) +
           std::string(rules.substr(s + kSoundMark.size(), c - s - kSoundMark.size())) +
           std::string(chars) + std::string(rules.substr(c + kCharsMark.size()));
}

std::string answer_lines(std::string_view example) {
    return "CHỈ trả về JSON hợp lệ đặt trong khối " + std::string(kFence) +
           "json, không giải thích gì thêm, đúng mẫu:\n" + json_example(example) + "\n" +
           std::string(kTextOnly);
}

// The keys are the ones PromptList::to_json() writes.
constexpr std::string_view kPromptsExample =
    R"j({"prompts": [{"title": "tên ngắn của biến thể", "prompt": "…"}]})j";

// The delimiter j is needed because the text holds a closing parenthesis followed by a quote,
// which would end a plain raw string. The pieces join into one literal, so a break may fall inside
// a word group but must keep its spaces.
constexpr std::string_view kScriptExample =
    R"j({"title": "tên kịch bản", "hook": "câu hook", "scenes": [{"scene": 1, "visual": )j"
    R"j("hình ảnh/hành động trong cảnh", "camera": "góc máy, chuyển động", "dialogue": )j"
    R"j("lời thoại (để trống nếu không có)", "prompt": "prompt đầy đủ cho AI tạo video cảnh )j"
    R"j(này"}], "caption": "caption đăng bài", "hashtags": ["#..."]})j";

}  // namespace

// The character mark sits directly before a line break, so the inserted line has to bring its own
// leading break, and an empty insert leaves no blank line.
const std::string_view COMMON_RULES =
    "QUY TẮC VIẾT PROMPT (rất quan trọng):\n"
    "- Mỗi prompt là MỘT đoạn văn duy nhất bằng tiếng Việt, KHÔNG xuống dòng, dài khoảng "
    "60–120 chữ, tự đủ nghĩa (đọc riêng vẫn hiểu).\n"
    "- Nêu đủ: chủ thể (ngoại hình, tuổi, trang phục, đặc điểm dễ nhận ra), hành động cụ thể, "
    "bối cảnh, góc máy và chuyển động máy (cận cảnh, trung cảnh, toàn cảnh, máy đẩy vào, lia, "
    "cầm tay…), ánh sáng, màu sắc, phong cách hình ảnh{sound}.\n"
    "- Nhân vật xuất hiện ở nhiều cảnh: LẶP LẠI NGUYÊN VĂN cùng một câu mô tả ngoại hình + "
    "trang phục ở mọi prompt để AI giữ nhất quán.{chars}\n"
    "- Không dùng logo, nhãn hiệu thật, người nổi tiếng, chữ viết dài trên hình.\n"
    "- Tránh từ chung chung (\"đẹp\", \"ấn tượng\"); thay bằng chi tiết nhìn thấy được.";

// Walks the saved rows and not the names, which sets the order and lists a name once even if it
// was asked for twice; a name without a saved row drops out. With saved rows Lan (note "áo dài")
// and Mai, the names Mai, Lan give "Lan" (áo dài), "Mai".
std::string _char_rule(const std::vector<std::string>& names,
                       const std::vector<characters::CharacterRow>& saved) {
    std::string entries;
    for (const auto& c : saved) {
        if (std::find(names.begin(), names.end(), c.name) == names.end()) continue;
        if (!entries.empty()) entries += ", ";
        entries += "\"" + c.name + "\"";
        // Stripping only decides whether there is a note at all: one made of spaces adds no
        // parentheses, any other goes in unchanged.
        if (!util::utf8::strip(c.note).empty()) entries += " (" + c.note + ")";
    }
    if (entries.empty()) return "";
    return "\n- Nhân vật có sẵn (app sẽ tự gửi kèm ảnh khi prompt nhắc ĐÚNG TÊN): " + entries +
           ". Khi nhân vật này xuất hiện, viết đúng tên đó trong prompt (vd: \"Lan mặc áo dài "
           "trắng…\"), không đổi tên.";
}

std::string _char_rule(const std::vector<std::string>& names) {
    if (names.empty()) return "";
    return _char_rule(names, characters::all_characters());
}

std::int64_t prompt_count(std::int64_t count) {
    // 0 gives 5, -3 gives 1 and 40 gives 12.
    return std::clamp<std::int64_t>(count == 0 ? 5 : count, 1, 12);
}

std::string build_request(const WriteIn& in, std::string_view char_rule) {
    const std::string n = std::to_string(prompt_count(in.count));
    const std::string_view label = ratio_label(in.ratio);
    // A prompt list for images gets an empty insert in place of the sound clause.
    const bool sound = in.kind == "video" || in.mode == "script";
    const std::string info = info_block("Ý tưởng / sản phẩm: ", *in.idea,
                                        {{"Thể loại: ", in.genre},
                                         {"Phong cách hình ảnh: ", in.style},
                                         {"Yêu cầu thêm: ", in.extra}});
    const std::string rules = rules_block(sound ? kSoundClause : "", char_rule);

    std::string head;
    if (in.mode == "prompts") {
        head = "Bạn là chuyên gia viết prompt cho AI tạo " +
               std::string(in.kind == "video" ? "video (mỗi video ~10 giây)" : "ảnh") + ", tỷ lệ " +
               std::string(label) + ".\nHãy viết " + n +
               " prompt KHÁC NHAU cho ý tưởng dưới đây — mỗi prompt một biến thể rõ rệt (góc "
               "máy, bối cảnh, hành động, ánh sáng hoặc cách thể hiện khác nhau), đều bám sát ý "
               "tưởng.";
    } else {
        head = "Bạn là biên kịch video ngắn cho " +
               (in.platform.empty() ? std::string("TikTok") : in.platform) +
               " và chuyên gia viết prompt cho AI tạo video.\nHãy viết kịch bản " + n +
               " cảnh, mỗi cảnh là MỘT clip độc lập dài 8–10 giây (AI tạo riêng từng clip rồi "
               "ghép lại), tỷ lệ " +
               std::string(label) +
               ".\nCảnh 1 phải có hook gây chú ý trong 2 giây đầu; cảnh cuối có kêu gọi hành "
               "động nhẹ nhàng. " +
               (in.dialogue
                    ? "Có lời thoại tiếng Việt ngắn, tự nhiên (giọng người thật, không văn mẫu)."
                    : "Không có lời thoại; dùng âm thanh, nhạc nền và hành động để kể.");
    }
    // The answer format comes last, after all text taken from the request.
    return head + "\n\n" + info + "\n\n" + rules + "\n\n" +
           answer_lines(in.mode == "prompts" ? kPromptsExample : kScriptExample);
}

// Looks up the saved characters itself; the overload above takes a finished rule and so needs no
// lookup.
std::string build_request(const WriteIn& in) {
    return build_request(in, _char_rule(in.characters));
}

}  // namespace corvane::writer
