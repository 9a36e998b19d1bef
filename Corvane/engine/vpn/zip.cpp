/*
 * Unpacks a ZIP archive held in memory into a folder, checking each entry before any of it is
 * written. extract_zip opens the archive with libzip, refuses too many entries and hands the
 * indexes in order to one Extraction. That object turns a name into a relative place, looks at the
 * entry's type, then makes a folder or copies the bytes out. It carries the count of unpacked
 * bytes from entry to entry, so the size limit covers the whole archive. The first failure throws
 * and ends the extraction.
 */
#include "engine/vpn/zip.hpp"

#include "util/errors.hpp"
#include "util/files.hpp"
#include "util/utf8.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <zip.h>

#include <array>
#include <cctype>
#include <memory>
#include <string>
#include <system_error>

namespace corvane::engine::vpn {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kNameShown = 200;

struct ArchiveDiscard {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct EntryClose {
    void operator()(zip_file_t* entry) const { zip_fclose(entry); }
};
using Archive = std::unique_ptr<zip_t, ArchiveDiscard>;
using Entry = std::unique_ptr<zip_file_t, EntryClose>;

std::string shown(std::string_view name) {
    return util::utf8::cut(util::utf8::decode_lossy(name), kNameShown);
}

[[noreturn]] void refuse_name(std::string_view why, std::string_view name) {
    throw Error(std::string(why) + ": " + shown(name));
}

// The entry's place below the folder. Both separators count, as they do on Windows.
fs::path relative_place(std::string_view name) {
    std::string normal(name);
    // Done first so that the checks below see one separator: "lib\..\x" is split just like
    // "lib/../x" and refused.
    for (char& c : normal) {
        if (c == '\\') c = '/';
    }
    // A drive counts without a slash too: "C:x" is refused as "C:/x" is.
    const bool drive = normal.size() >= 2 && normal[1] == ':' &&
                       std::isalpha(static_cast<unsigned char>(normal[0]));
    if (normal.empty() || normal.front() == '/' || drive) {
        refuse_name("Gói tiện ích có đường dẫn tuyệt đối", name);
    }
    fs::path place;
    std::size_t start = 0;
    // The bound is inclusive, so a name ending in a separator yields one last empty step. Empty
    // and "." steps add nothing: "./lib//x.js" gives lib/x.js, and "." gives an empty place.
    while (start <= normal.size()) {
        const auto end = std::min(normal.find('/', start), normal.size());
        const std::string_view step = std::string_view(normal).substr(start, end - start);
        if (step == "..") refuse_name("Gói tiện ích có đường dẫn ra ngoài thư mục", name);
        if (!step.empty() && step != ".") place /= std::string(step);
        start = end + 1;
    }
    return place;
}

// Only plain files and folders: a link could point anywhere once unpacked.
void require_plain(zip_t* archive, zip_uint64_t index, std::string_view name) {
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) != 0) return;
    if (system != ZIP_OPSYS_UNIX) return;
    // For entries made on Unix the upper 16 bits hold the file mode: 0xA1FF0000 gives 0120777, a
    // symbolic link, and is refused. Type 0 means that the archive recorded none, and passes.
    const mode_t type = (attributes >> 16) & S_IFMT;
    if (type != 0 && type != S_IFREG && type != S_IFDIR) {
        refuse_name("Gói tiện ích có liên kết hoặc tệp đặc biệt", name);
    }
}

std::string zip_failure(zip_error_t* error) {
    return std::string("Tệp nén của tiện ích bị hỏng (") + zip_error_strerror(error) + ")";
}

// A new file of the extension: never over anything there, never through a link.
util::files::Fd create_entry_file(const fs::path& file) {
    // O_EXCL fails when the name is taken, so two entries with the same place end the extraction
    // at the second.
    util::files::Fd out =
        util::files::open_fd(file, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
    if (!out.valid()) util::files::throw_errno("create", file);
    return out;
}

// Keeps references to the folder and the limits, so both must outlive it.
class Extraction {
public:
    Extraction(zip_t* archive, const fs::path& folder, const ZipLimits& limits)
        : archive_(archive), folder_(folder), limits_(limits) {}

    void entry(zip_uint64_t index) {
        const char* raw_name = zip_get_name(archive_, index, ZIP_FL_ENC_GUESS);
        if (!raw_name) throw Error(zip_failure(zip_get_error(archive_)));
        const std::string_view name(raw_name);
        // Has to come first: it throws on an empty name, so name.back() below has a character to
        // read.
        const fs::path place = relative_place(name);
        require_plain(archive_, index, name);
        std::error_code ec;
        if (name.back() == '/' || name.back() == '\\' || place.empty()) {
            fs::create_directories(folder_ / place, ec);
            if (ec) throw Error("Không tạo được thư mục của tiện ích: " + ec.message());
            return;
        }
        // An archive need not list a folder before its files, or at all, so the parents are made
        // here.
        fs::create_directories((folder_ / place).parent_path(), ec);
        if (ec) throw Error("Không tạo được thư mục của tiện ích: " + ec.message());
        copy_out(index, folder_ / place);
    }

private:
    void copy_out(zip_uint64_t index, const fs::path& file) {
        Entry entry(zip_fopen_index(archive_, index, 0));
        if (!entry) throw Error(zip_failure(zip_get_error(archive_)));
        try {
            util::files::Fd out = create_entry_file(file);
            std::array<char, 65536> buffer{};
            for (;;) {
                const zip_int64_t got = zip_fread(entry.get(), buffer.data(), buffer.size());
                if (got < 0) throw Error(zip_failure(zip_file_get_error(entry.get())));
                if (got == 0) break;
                // Counts the bytes really unpacked, not the size the archive states, and does so
                // before they are written, so the files never hold more than the limit. A total
                // equal to the limit still passes.
                total_ += static_cast<std::uint64_t>(got);
                if (total_ > limits_.max_total_bytes)
                    throw Error("Gói tiện ích quá lớn khi giải nén");
                util::files::write_all(
                    out, std::string_view(buffer.data(), static_cast<std::size_t>(got)), file);
            }
            out.close(file);
        } catch (const fs::filesystem_error& failure) {
            throw Error(std::string("Không ghi được tệp của tiện ích ")
                            .append(file.filename().string())
                            .append(": ")
                            .append(failure.code().message()));
        }
    }

    zip_t* archive_;
    const fs::path& folder_;
    const ZipLimits& limits_;
    std::uint64_t total_ = 0;
};

}  // namespace

void extract_zip(std::string_view archive, const fs::path& folder, const ZipLimits& limits) {
    zip_error_t error;
    zip_error_init(&error);
    // The 0 leaves the buffer with the caller: libzip reads from these bytes for as long as the
    // archive is open.
    zip_source_t* source = zip_source_buffer_create(archive.data(), archive.size(), 0, &error);
    if (!source) throw Error(zip_failure(&error));
    Archive opened(zip_open_from_source(source, ZIP_RDONLY, &error));
    if (!opened) {
        // A failed open does not take the source over, so it is freed here; after a successful one
        // it belongs to the archive. The message is built before zip_error_fini, which releases
        // what the error holds.
        zip_source_free(source);
        const std::string failure = zip_failure(&error);
        zip_error_fini(&error);
        throw Error(failure);
    }
    zip_error_fini(&error);

    const zip_int64_t count = zip_get_num_entries(opened.get(), 0);
    if (count < 0 || static_cast<std::uint64_t>(count) > limits.max_entries) {
        throw Error("Gói tiện ích có quá nhiều tệp");
    }
    Extraction extraction(opened.get(), folder, limits);
    for (zip_uint64_t index = 0; index < static_cast<zip_uint64_t>(count); ++index) {
        extraction.entry(index);
    }
}

}  // namespace corvane::engine::vpn
