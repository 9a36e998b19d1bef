/*
 * Keeps the service's state and file blobs in memory and mirrors them to one folder. The
 * constructor fills memory from disk, and later reads are answered from there. Saves and puts
 * queue their writes on a single thread, so a blob put before a save is handled before the state
 * that names it.
 */
#include "storage.hpp"

#include "util/files.hpp"
#include "util/json_text.hpp"

#include <boost/asio/post.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value_from.hpp>

#include <iostream>
#include <stdexcept>

namespace corvane::musesim {
namespace {

// Written beside the target and renamed over it, so a killed service never leaves half a file.
// A failed write is reported and the service goes on; the next save writes the state again.
void write_whole(const fs::path& file, const std::string& bytes) {
    const fs::path partial = file.string() + ".part";
    try {
        // A failure here skips the rename, so the previous target stays as it was.
        util::files::write_whole(partial, bytes);
        fs::rename(partial, file);
    } catch (const fs::filesystem_error&) {
        std::cerr << "Không ghi được " << file.string() << std::endl;
    }
}

}  // namespace

Storage::Storage(fs::path folder) : dir(std::move(folder)) {
    fs::create_directories(dir / "files");
    if (fs::exists(dir / "state.json")) {
        loaded_ = read_record<State>(
            boost::json::parse(util::files::read_whole(dir / "state.json")), "state");
    }
    for (const auto& entry : fs::directory_iterator(dir / "files")) {
        const std::string name = entry.path().filename().string();
        if (!entry.is_regular_file() || name.ends_with(".part")) continue;
        blobs_[name] = std::make_shared<const std::string>(util::files::read_whole(entry.path()));
    }
}

Storage::~Storage() {
    writer_.join();
}

State Storage::load() const {
    return loaded_;
}

void Storage::save(const State& state) {
    // Turned into text on the caller's thread, so later changes to the state cannot reach the
    // queued write.
    std::string text = util::json_text(boost::json::value_from(state), util::kJsonCompact);
    boost::asio::post(
        writer_, [file = dir / "state.json", text = std::move(text)] { write_whole(file, text); });
}

std::string Storage::put(std::string name, std::string bytes) {
    auto blob = std::make_shared<const std::string>(std::move(bytes));
    // Readable through blob() without waiting for the disk; the map and the queued write share the
    // same bytes.
    blobs_[name] = blob;
    boost::asio::post(writer_, [file = dir / "files" / name, blob] { write_whole(file, *blob); });
    return name;
}

Storage::Blob Storage::blob(const std::string& name) const {
    const auto found = blobs_.find(name);
    if (found != blobs_.end()) return found->second;
    // One shared empty string, so callers can dereference the result without a null check.
    static const Blob empty = std::make_shared<const std::string>();
    return empty;
}

}  // namespace corvane::musesim
