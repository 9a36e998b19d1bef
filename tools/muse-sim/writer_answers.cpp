/*
 * Builds a fenced JSON answer to a writing request by reading the request's own text with regular
 * expressions. The JSON example in the message is parsed first, and its keys choose one of four
 * builders; a message without a usable example gets no answer. The builders share a brief holding
 * the idea, the cast and whether dialogue is wanted, and fill the rest from fixed phrase tables by
 * index. Nothing is random and no state is kept between calls. The Vietnamese patterns must match
 * the wording of the requests, or the defaults take over.
 */
#include "writer_answers.hpp"

#include "util/json_text.hpp"
#include "util/utf8.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/regex.hpp>

#include <algorithm>
#include <array>
#include <map>
#include <string_view>
#include <vector>

namespace corvane::musesim {
namespace {

namespace json = boost::json;

constexpr std::string_view kFence = "```";
// Upper bound for both a requested count and the number of scenes in one batch, so a large number
// in the message cannot make the answer grow without limit.
constexpr int kMostItems = 60;
constexpr std::size_t kTitleLength = 60;

constexpr std::array<std::string_view, 6> kShots = {
    "cận cảnh, máy đẩy chậm vào",        "trung cảnh, máy lia ngang theo nhân vật",
    "toàn cảnh từ trên cao, máy hạ dần", "góc thấp, máy cầm tay bám theo",
    "góc qua vai, máy đứng yên",         "cận cảnh chi tiết, máy trượt ngang"};
constexpr std::array<std::string_view, 6> kLights = {
    "ánh nắng vàng buổi sớm xuyên qua khung cửa",
    "ánh sáng dịu của buổi chiều muộn",
    "đèn neon xanh tím phản chiếu trên mặt đường ướt",
    "ánh đèn vàng ấm trong nhà, bóng đổ mềm",
    "trời nhiều mây, ánh sáng tản đều",
    "ánh hoàng hôn cam đỏ ngược sáng"};
constexpr std::array<std::string_view, 4> kLines = {"Bắt đầu thôi!", "Khoan đã, nhìn kìa.",
                                                    "Mình làm được mà.", "Hẹn gặp lại nhé."};
constexpr std::array<std::string_view, 6> kPlaces = {
    "một con phố nhỏ lát gạch cũ",  "bờ biển vắng lúc thủy triều xuống",
    "một quán cà phê gỗ ấm cúng",   "cánh đồng lúa chín vàng",
    "sân thượng nhìn ra thành phố", "khu chợ đêm đông người"};

struct Person {
    std::string name;
    std::string look;
};

// Stand-ins when the request names no saved character.
const std::array<Person, 2> kCast = {
    Person{"Lan",
           "cô gái 25 tuổi, dáng mảnh, tóc đen dài buộc thấp, mặt trái xoan, mặc áo sơ mi trắng "
           "và quần jean xanh, đeo đồng hồ da nâu"},
    Person{"Minh",
           "chàng trai 28 tuổi, cao gầy, tóc ngắn gọn, đeo kính gọng đen, mặc áo khoác kaki be "
           "và áo thun xám, đeo ba lô vải"}};

// Wraps the index round the table, so a caller can pass a loop counter or a scene number of any
// size. For example, index 5 in the four entries of kLines gives entry 1.
template <std::size_t N>
std::string_view pick(const std::array<std::string_view, N>& items, int index) {
    return items[static_cast<std::size_t>(index) % N];
}

// The first group of the first match, stripped; none without a match.
std::optional<std::string> found(const std::string& text, const char* pattern) {
    // The pattern must contain a group, since group 1 is what gets returned. Most patterns capture
    // with [^\n] to keep the value on one line, because a dot in Boost's default syntax also
    // matches a newline.
    const boost::regex expression(pattern);
    boost::smatch match;
    if (!boost::regex_search(text, match, expression)) return std::nullopt;
    return util::utf8::strip(match[1].str());
}

// Takes the number from the pattern's group, or the fallback without a match, and clamps either
// one. A request for 0 gives 1 and a request for 200 gives 60, so the builders have at least one
// item to write.
int count_in(const std::string& text, const char* pattern, int fallback) {
    const auto digits = found(text, pattern);
    const int n = digits ? std::atoi(digits->c_str()) : fallback;
    return std::clamp(n, 1, kMostItems);
}

// Splits on newlines and keeps empty lines, which scene_batch needs to see where a section ends.
// "a\n" gives "a" and an empty line, and an empty text gives one empty line. After the last piece,
// start is one past the size, which ends the loop.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start <= text.size()) {
        const auto end = std::min(text.find('\n', start), text.size());
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// What the request says about the work.
struct Brief {
    std::string idea;
    std::vector<Person> cast;  // saved characters first, then the stand-ins
    bool dialogue = false;
};

Brief brief_of(const std::string& text) {
    Brief brief;
    brief.idea = found(text, R"(Ý tưởng(?: / sản phẩm)?: ([^\n]*))").value_or("ý tưởng của bạn");
    if (const auto saved = found(text, R"(Nhân vật có sẵn[^:\n]*: ([^\n]*))")) {
        // Names are the quoted parts of the captured line. The iterator points into the string
        // held by saved, which lives until the end of this block.
        const boost::regex quoted("\"([^\"]+)\"");
        for (boost::sregex_iterator it(saved->begin(), saved->end(), quoted), end; it != end;
             ++it) {
            // The example of the naming rule is quoted too; it follows the list.
            if ((*it)[1].str().find("…") != std::string::npos) break;
            brief.cast.push_back({(*it)[1].str(), std::string(kCast[brief.cast.size() % 2].look)});
        }
    }
    // Appended even when saved characters were found, so the cast has at least two people. The
    // builders rely on this when they use front(), cast[0] and cast[1] without a check.
    for (const auto& person : kCast)
        brief.cast.push_back(person);
    brief.dialogue = text.find("Có lời thoại") != std::string::npos ||
                     text.find("lời thoại ghi dạng") != std::string::npos;
    return brief;
}

std::string line_of(const std::string& speaker, int index) {
    return speaker + " nói bằng tiếng Việt, giọng nhẹ nhàng: \"" +
           std::string(pick(kLines, index)) + "\"";
}

// One index picks the place, the shot and the light together. These tables have six entries each,
// so the combination repeats after six prompts: index 6 reads like index 0. The person is the
// first of the cast throughout, which keeps the same face across a set.
std::string prompt_text(const Brief& brief, int index, bool video) {
    const Person& who = brief.cast.front();
    std::string prompt = who.name + ", " + who.look + ", trong khung cảnh " + brief.idea +
                         ", tại " + std::string(pick(kPlaces, index)) + "; " +
                         std::string(pick(kShots, index)) + "; " +
                         std::string(pick(kLights, index)) +
                         "; phong cách điện ảnh chân thực, màu sắc tự nhiên, chi tiết rõ nét";
    if (video) prompt += "; âm thanh nền nhẹ của " + std::string(pick(kPlaces, index));
    return prompt + ".";
}

json::object prompt_list(const std::string& text, const Brief& brief) {
    const int n = count_in(text, R"(Hãy viết (\d+) prompt)", 5);
    // Only a request that mentions video generation gets the sound phrase at the end of each
    // prompt.
    const bool video = text.find("AI tạo video") != std::string::npos;
    json::array prompts;
    for (int i = 0; i < n; ++i) {
        prompts.push_back(json::object{
            {"title", "Biến thể " + std::to_string(i + 1) + ": " + std::string(pick(kShots, i))},
            {"prompt", prompt_text(brief, i, video)}});
    }
    return {{"prompts", prompts}};
}

// Scene numbers start at 1 while the phrase index starts at 0. The place in "visual" and the shot
// in "camera" use the same index as prompt_text, so the fields of one scene agree with its prompt.
json::object short_script(const std::string& text, const Brief& brief) {
    const int n = count_in(text, R"(kịch bản (\d+) cảnh)", 5);
    json::array scenes;
    for (int i = 0; i < n; ++i) {
        scenes.push_back(json::object{
            {"scene", i + 1},
            {"visual", brief.cast.front().name + " ở " + std::string(pick(kPlaces, i)) +
                           (i == 0 ? ", khoảnh khắc bất ngờ mở đầu" : ", câu chuyện tiến thêm")},
            {"camera", pick(kShots, i)},
            {"dialogue", brief.dialogue ? line_of(brief.cast.front().name, i) : ""},
            {"prompt", prompt_text(brief, i, true)}});
    }
    // Only the title is shortened; the hook and the caption carry the whole idea.
    return {{"title", util::utf8::cut(brief.idea, kTitleLength)},
            {"hook", "Chỉ 2 giây thôi: " + brief.idea + " theo cách bạn chưa thấy bao giờ."},
            {"scenes", scenes},
            {"caption", brief.idea + "\nXem đến cuối nhé!"},
            {"hashtags", json::array{"#museai", "#videongan", "#xuhuong"}}};
}

json::object film_outline(const std::string& text, const Brief& brief) {
    // The inner count serves as the fallback of the outer one: a stated number of scenes wins,
    // then a stated number of clips, then 12. A message with only "thành 8 clip" gives 8 scenes.
    const int n = count_in(text, R"(đủ (\d+) cảnh)", count_in(text, R"(thành (\d+) clip)", 12));
    json::array characters;
    for (std::size_t i = 0; i < 2; ++i) {
        const Person& who = brief.cast[i];
        characters.push_back(
            json::object{{"name", who.name},
                         {"role", i == 0 ? "nhân vật chính" : "người đồng hành"},
                         {"want", "hoàn thành điều đã hứa"},
                         {"need", "tin vào chính mình"},
                         {"flaw", "ngại thay đổi"},
                         {"look", who.look},
                         {"voice", i == 0 ? "giọng trầm ấm" : "giọng vui, nói nhanh"}});
    }
    json::array locations;
    // These three names are what the scenes below refer to. Both sides take the number modulo 3,
    // so each scene's location exists in this list and the place in its summary is the look given
    // here.
    for (int i = 0; i < 3; ++i) {
        locations.push_back(json::object{{"name", "Bối cảnh " + std::to_string(i + 1)},
                                         {"look", pick(kPlaces, i)}});
    }
    json::array scenes;
    for (int i = 0; i < n; ++i) {
        // Splits the scenes into acts at one quarter and three quarters, adding 1 for each bound
        // passed. With n = 12, i from 0 to 2 is act 1, 3 to 8 is act 2 and 9 to 11 is act 3.
        // Multiplying by 4 avoids the rounding of a division.
        const int act = 1 + (4 * i >= n) + (4 * i >= 3 * n);
        json::array cast{json::string(brief.cast[0].name)};
        if (i % 2 == 1) cast.push_back(json::string(brief.cast[1].name));
        // The opening test comes before the closing one, so a film of a single scene is marked as
        // the opening.
        scenes.push_back(json::object{
            {"scene", i + 1},
            {"act", act},
            {"beat", i == 0       ? "Mở đầu"
                     : i + 1 == n ? "Kết"
                                  : "Phát triển"},
            {"location", "Bối cảnh " + std::to_string(i % 3 + 1)},
            {"characters", cast},
            {"turn", i % 2 == 0 ? "NHƯNG…" : "VẬY NÊN…"},
            {"summary", brief.cast[0].name + " đối mặt bước " + std::to_string(i + 1) + " của " +
                            brief.idea + " tại " + std::string(pick(kPlaces, i % 3)) + "."}});
    }
    return {{"title", util::utf8::cut(brief.idea, kTitleLength)},
            {"logline", brief.cast[0].name + " phải vượt qua chính mình để " + brief.idea + "."},
            {"question", brief.cast[0].name + " có làm được không?"},
            {"theme", "Dám thay đổi mới thấy mình lớn lên."},
            {"ending_line", "Hoá ra điều khó nhất là bắt đầu."},
            {"style", "điện ảnh chân thực, màu ấm, ống kính 35mm"},
            {"characters", characters},
            {"locations", locations},
            {"scenes", scenes}};
}

// The scenes a batch request asks for, written from the outline it carries: its characters,
// locations and scene lines.
json::object scene_batch(const std::string& text, const Brief& brief) {
    // Keeps the order of the request and any repeats, so the answer has one scene for each number
    // taken.
    std::vector<int> asked;
    if (const auto numbers = found(text, R"(Hãy viết prompt cho các cảnh: ([\d, ]+))")) {
        const boost::regex number(R"(\d+)");
        for (boost::sregex_iterator it(numbers->begin(), numbers->end(), number), end;
             it != end && asked.size() < kMostItems; ++it) {
            asked.push_back(std::atoi(it->str().c_str()));
        }
    }
    // Without a readable list the batch still holds one scene, number 1.
    if (asked.empty()) asked.push_back(1);
    const std::string style =
        found(text, R"(Phong cách chung: ([^\n]*?) Tỷ lệ)").value_or("điện ảnh chân thực");
    std::vector<Person> cast;
    std::map<std::string, std::string> places;
    std::map<int, std::pair<std::string, std::string>> outline;  // number -> location, summary
    // Matches a character or a location line and drops a voice note at the end. "- Lan: tóc dài
    // (giọng: ấm)" gives "Lan" and "tóc dài". The lazy group leaves the note to the optional part.
    const boost::regex entry(R"(^- ([^:]+): (.*?)(?: \(giọng: [^)]*\))?$)");
    // "3. [Bờ biển] Lan chạy" gives number 3, location "Bờ biển" and summary "Lan chạy".
    const boost::regex scene(R"(^(\d+)\. \[([^\]]*)\] (.*)$)");
    std::string section;
    for (const auto& line : lines_of(text)) {
        boost::smatch match;
        if (line.starts_with("NHÂN VẬT") || line.starts_with("BỐI CẢNH")) {
            // Keeps just the first word of the heading, "NHÂN" or "BỐI", which the test further
            // down compares with.
            section = line.substr(0, line.find(' '));
        } else if (line.empty()) {
            // An empty line closes the section, so dashed lines elsewhere in the request are not
            // taken for characters or locations.
            section.clear();
        } else if (!section.empty() && boost::regex_match(line, match, entry)) {
            if (section == "NHÂN") {
                cast.push_back({match[1].str(), match[2].str()});
            } else {
                places[match[1].str()] = match[2].str();
            }
        } else if (boost::regex_match(line, match, scene)) {
            // Reached inside a section as well, when a line does not have the dashed form. A
            // repeated scene number overwrites the earlier entry.
            outline[std::atoi(match[1].str().c_str())] = {match[2].str(), match[3].str()};
        }
    }
    const Person who = cast.empty() ? brief.cast.front() : cast.front();
    json::array scenes;
    for (const int number : asked) {
        // A number absent from the outline still gets a scene, with an empty location and summary.
        // A location that is named but not described is used by its name.
        const auto known = outline.find(number);
        const std::string location = known != outline.end() ? known->second.first : "";
        const std::string summary = known != outline.end() ? known->second.second : "";
        const auto look = places.find(location);
        // Phrases are picked by scene number, not by position in the batch, so a scene keeps its
        // shot and light whichever batch asks for it.
        scenes.push_back(json::object{
            {"scene", number},
            {"camera", pick(kShots, number)},
            {"dialogue", brief.dialogue ? line_of(who.name, number) : ""},
            {"prompt", style + ". " + (look != places.end() ? look->second : location) + ", " +
                           std::string(pick(kLights, number)) + ". " + who.name + ", " + who.look +
                           ". " + summary + " " + std::string(pick(kShots, number)) +
                           "; âm thanh nền tự nhiên."}});
    }
    return {{"scenes", scenes}};
}

// The JSON example the request gives: the shape the answer must have.
std::optional<json::object> asked_shape(const std::string& text) {
    // The object must fill one line between the fences; an example spread over several lines does
    // not match.
    const auto example = found(text, R"(```json\s*\n(\{[^\n]*\})\s*\n```)");
    if (!example) return std::nullopt;
    boost::system::error_code ec;
    // The error code overload reports bad JSON through ec instead of throwing, so a broken example
    // ends as no answer.
    json::value shape = json::parse(*example, ec);
    if (ec || !shape.is_object()) return std::nullopt;
    return std::move(shape.get_object());
}

}  // namespace

std::optional<std::string> writer_answer(const std::string& text) {
    // Tested before the brief is built, so an ordinary message leaves without further searching.
    const auto shape = asked_shape(text);
    if (!shape) return std::nullopt;
    const Brief brief = brief_of(text);
    json::object answer;
    // Only the keys of the example matter here, not its values. The order counts: film outlines
    // and short scripts also contain "scenes", so that key is tested last. Tested earlier, it
    // would send both to scene_batch.
    if (shape->contains("prompts")) {
        answer = prompt_list(text, brief);
    } else if (shape->contains("logline")) {
        answer = film_outline(text, brief);
    } else if (shape->contains("hook")) {
        answer = short_script(text, brief);
    } else if (shape->contains("scenes")) {
        answer = scene_batch(text, brief);
    } else {
        return std::nullopt;
    }
    return std::string(kFence) + "json\n" + util::json_text(answer, util::kJsonUnicode) + "\n" +
           std::string(kFence);
}

}  // namespace corvane::musesim
