/*
 * Keeps characters as database rows whose images column is a JSON array of paths, and the image
 * files themselves in the characters folder. The two share no transaction, so order carries the
 * safety: files are copied in before the row is written and removed again if that write throws,
 * and old files go only once the row no longer lists them. create, update and delete_character
 * hold one mutex from lookup to write. Prompt lookup loads rows, matches their names in the text
 * and turns the matches into image references.
 */
#include "characters/characters.hpp"

#include "characters/mentions.hpp"
#include "db/store.hpp"
#include "paths.hpp"
#include "util/clock.hpp"
#include "util/errors.hpp"
#include "util/files.hpp"
#include "util/json_text.hpp"
#include "util/utf8.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>

namespace corvane::characters {
namespace {

namespace fs = std::filesystem;
namespace utf8 = util::utf8;

// A name check and the write that relies on it happen together, so two edits at once can
// never give two characters the same name.
std::mutex g_edit_lock;

// A null or empty column counts as an empty list, and array items that are not strings are
// dropped. Malformed JSON throws.
std::vector<std::string> decode_images(const db::Value& stored) {
    const std::string text = stored.is_null() ? "" : stored.to_text();
    const boost::json::value list = boost::json::parse(text.empty() ? "[]" : text);
    std::vector<std::string> images;
    for (const auto& item : list.as_array()) {
        if (const auto* path = item.if_string()) images.emplace_back(*path);
    }
    return images;
}

std::string encode_images(const std::vector<std::string>& images) {
    boost::json::array list;
    for (const auto& path : images)
        list.emplace_back(path);
    return util::json_text(list, util::kJsonAscii);
}

std::int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// SQLite's lower() folds ASCII letters only, so "Anna" clashes with "ANNA" but "É" does not clash
// with "é". except_id leaves out the character being edited, which can then keep its name or
// change only its letter case. The caller must hold g_edit_lock, or the answer may be stale by the
// time of the write.
void refuse_namesake(std::string_view name, std::optional<std::string_view> except_id) {
    const auto found =
        except_id ? db::one("SELECT id FROM characters WHERE lower(name)=lower(?) AND id!=?",
                            {name, *except_id})
                  : db::one("SELECT id FROM characters WHERE lower(name)=lower(?)", {name});
    if (found) throw ValidationError("Đã có nhân vật tên \"" + std::string(name) + "\"");
}

void delete_image_files(const std::vector<std::string>& copies) {
    for (const auto& path : copies) {
        util::files::remove_file_inside(path, paths::get().CHARACTERS);
    }
}

CharacterRow from_row(const db::Row& row) {
    return {row.text("id"), row.text("name"), row.text("note"), decode_images(row.at("images")),
            row.real("created_at")};
}

}  // namespace

boost::json::object CharacterRow::to_json() const {
    boost::json::object out;
    out["id"] = id;
    out["name"] = name;
    out["note"] = note;
    auto& list = out["images"].emplace_array();
    for (const auto& path : images)
        list.emplace_back(path);
    out["created_at"] = created_at;
    return out;
}

std::vector<CharacterRow> all_characters() {
    std::vector<CharacterRow> out;
    for (const db::Row& row : db::q("SELECT * FROM characters ORDER BY created_at")) {
        CharacterRow character = from_row(row);
        // Only the returned copy is filtered. The row keeps the path, so an image counts again
        // once its file is back.
        std::erase_if(character.images, [](const std::string& path) {
            return !util::files::names_regular_file(path);
        });
        out.push_back(std::move(character));
    }
    return out;
}

std::vector<CharacterRow> find_in_prompt(std::string_view prompt,
                                         const std::vector<CharacterRow>& chars) {
    // NFC comes first so that a letter typed as base plus combining mark equals its single code
    // point form. The conversion to UTF-32 then makes each index a code point, which next_mention
    // relies on. Names below go through the same steps.
    const std::u32string text = utf8::to_u32(utf8::nfc(prompt));
    const std::u32string folded_text = utf8::fold(text);

    std::vector<const CharacterRow*> by_length;
    for (const auto& character : chars)
        by_length.push_back(&character);
    // In "Anna Lee waves to Anna", "Anna Lee" takes 0 to 8. "Anna" then finds 0 already taken,
    // searches on from 4 and gets 18. Names of equal length keep the order of the list.
    std::stable_sort(by_length.begin(), by_length.end(), [](const auto* a, const auto* b) {
        return utf8::length(a->name) > utf8::length(b->name);
    });

    std::vector<Mention> taken;
    std::vector<std::pair<std::size_t, const CharacterRow*>> found;
    // Spans are half-open, so a mention may start exactly where a taken one ends.
    const auto inside_taken = [&](std::size_t start) {
        return std::any_of(taken.begin(), taken.end(), [&](const Mention& span) {
            return span.start <= start && start < span.end;
        });
    };
    for (const CharacterRow* character : by_length) {
        const std::u32string name = utf8::to_u32(utf8::strip(utf8::nfc(character->name)));
        // A character without images has no reference to give. Skipping it before the search also
        // keeps it from taking a span that a shorter name could use.
        if (name.empty() || character->images.empty()) continue;
        const std::u32string folded_name = utf8::fold(name);
        std::size_t from = 0;
        while (auto mention = next_mention(text, folded_text, folded_name, from)) {
            if (!inside_taken(mention->start)) {
                taken.push_back(*mention);
                found.emplace_back(mention->start, character);
                break;
            }
            // The end lies past the start because the name is not empty, so the search moves
            // forward and ends.
            from = mention->end;
        }
    }
    // Back from length order to prompt order. No two starts are equal, since an accepted start is
    // never inside a taken span.
    std::sort(found.begin(), found.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<CharacterRow> out;
    for (const auto& [start, character] : found)
        out.push_back(*character);
    return out;
}

std::vector<CharacterRow> find_in_prompt(std::string_view prompt) {
    return find_in_prompt(prompt, all_characters());
}

std::vector<db::RefItem> refs_for(std::string_view prompt, const std::vector<CharacterRow>& chars) {
    std::vector<db::RefItem> refs;
    for (const auto& character : find_in_prompt(prompt, chars)) {
        for (const auto& path : character.images)
            refs.push_back({path, "character", character.name});
    }
    return refs;
}

std::vector<db::RefItem> refs_for(std::string_view prompt) {
    return refs_for(prompt, all_characters());
}

std::vector<std::string> copy_in(std::string_view cid, const std::vector<std::string>& sources,
                                 std::size_t start) {
    const fs::path& folder = paths::get().CHARACTERS;
    std::vector<std::string> copies;
    for (std::size_t i = 0; i < sources.size(); ++i) {
        const std::string& source = sources[i];
        // The lowered extension also goes into the copy's name, so "Photo.JPG" becomes a file
        // ending in ".jpg".
        const std::string ext = util::files::lower_ascii(
            util::files::extension_of(fs::path(source).filename().string()));
        // A source that does not qualify is passed over without an error. create() refuses when
        // nothing is left, while update() goes on.
        if (std::find(IMG_EXT.begin(), IMG_EXT.end(), ext) == IMG_EXT.end() ||
            !util::files::names_regular_file(source)) {
            continue;
        }
        // With start 2 and three sources of which the second is skipped, the copies get the
        // numbers 2 and 4.
        const std::string number = std::to_string(start + i);
        // A retry adds one to the time value instead of reading the clock again, so it need not
        // wait for the next millisecond.
        for (std::int64_t ms = now_ms();; ++ms) {
            const fs::path target =
                folder / (std::string(cid) + "_" + std::to_string(ms) + "_" + number + ext);
            if (util::files::copy_exclusive(source, target)) {
                copies.push_back(target.string());
                break;
            }
        }
    }
    return copies;
}

std::string create(std::string_view name, const std::vector<std::string>& sources,
                   std::string_view note) {
    const std::string trimmed = utf8::strip(name);
    if (trimmed.empty()) throw ValidationError("Chưa đặt tên nhân vật");
    std::lock_guard lock(g_edit_lock);
    // Checked before any file is copied, so a refused name leaves nothing behind in the folder.
    refuse_namesake(trimmed, std::nullopt);
    // The id must exist before the row does, because the names of the copies begin with it.
    const std::string id = db::new_id();
    const auto copies = copy_in(id, sources, 0);
    if (copies.empty()) throw ValidationError("Cần ít nhất 1 ảnh nhân vật");
    try {
        db::x("INSERT INTO characters(id, name, note, images, created_at) VALUES(?,?,?,?,?)",
              {id, trimmed, note, encode_images(copies), util::clock::now()});
    } catch (...) {
        delete_image_files(copies);
        throw;
    }
    return id;
}

void update(std::string_view cid, const CharacterEdit& edit) {
    std::lock_guard lock(g_edit_lock);
    const auto row = db::one("SELECT * FROM characters WHERE id=?", {cid});
    if (!row) throw ValidationError("Không có nhân vật này");

    std::vector<std::string> images = decode_images(row->at("images"));
    std::vector<std::string> dropped;
    // Only paths that the row lists reach `dropped`, so any other path in the request is ignored
    // and its file stays. Each request takes out one entry.
    for (const auto& path : edit.remove) {
        auto entry = std::find(images.begin(), images.end(), path);
        if (entry == images.end()) continue;
        images.erase(entry);
        dropped.push_back(path);
    }

    db::Fields fields;
    std::optional<std::string> new_name;
    if (edit.name) {
        const std::string trimmed = utf8::strip(*edit.name);
        if (!trimmed.empty()) {
            // The last refusal, placed before copy_in so that it needs no clean-up.
            refuse_namesake(trimmed, cid);
            new_name = trimmed;
        }
    }

    // Numbering goes on from the images that remain: three stored and one removed gives 2 for the
    // first new one. A number may repeat an older one, as the time value in the name keeps the
    // files apart.
    const auto copies = copy_in(cid, edit.add, images.size());
    images.insert(images.end(), copies.begin(), copies.end());
    // Written even when the list is unchanged, so `fields` is never empty.
    fields.emplace_back("images", encode_images(images));
    if (new_name) fields.emplace_back("name", *new_name);
    if (edit.note) fields.emplace_back("note", *edit.note);
    try {
        db::update("characters", cid, std::move(fields));
    } catch (...) {
        delete_image_files(copies);
        throw;
    }
    delete_image_files(dropped);
}

void delete_character(std::string_view cid) {
    std::lock_guard lock(g_edit_lock);
    // The paths must be read first, since they are gone with the row.
    const auto row = db::one("SELECT images FROM characters WHERE id=?", {cid});
    db::x("DELETE FROM characters WHERE id=?", {cid});
    if (row) delete_image_files(decode_images(row->at("images")));
}

}  // namespace corvane::characters
