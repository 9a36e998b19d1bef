/*
 * Hands files, folders and web addresses to the user's desktop by running helper programs through
 * run_, each waited for at most wait_. Paths are made absolute and addresses are checked before
 * they reach an argument list. Showing a file falls back to opening its folder when the file
 * manager does not confirm the call.
 */
#include "platform/desktop.hpp"

#include "platform/process.hpp"

#include "util/files.hpp"
#include "util/utf8.hpp"

#include <stdexcept>

namespace corvane::platform {
namespace {

namespace fs = std::filesystem;

// Absolute and normalised, so that a path is never taken for an option of a helper.
std::string plain_path(const fs::path& path) {
    return fs::absolute(path).lexically_normal().string();
}

}  // namespace

bool openable_url(std::string_view url) {
    if (url.size() > MAX_URL_BYTES) return false;
    const std::string start = util::files::lower_ascii(url.substr(0, 8));
    if (!start.starts_with("http://") && !start.starts_with("https://")) return false;
    if (!util::utf8::is_valid(url)) return false;
    for (const char32_t cp : util::utf8::to_u32(url)) {
        // Covers the C0 controls, DEL and the C1 controls, compared as code points because C1
        // takes two bytes in UTF-8.
        const bool control = cp < 0x20 || (cp >= 0x7f && cp <= 0x9f);
        if (control || util::utf8::is_space(cp)) return false;
    }
    return true;
}

std::string file_uri(const fs::path& path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string uri = "file://";
    // Unsigned, so that bytes from 0x80 up give a table index of 0 to 15 when shifted.
    for (const unsigned char c : plain_path(path)) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                           (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~' ||
                           c == '/';
        if (plain) {
            uri += static_cast<char>(c);
        } else {
            // Works byte by byte: a space becomes %20, and "é" in UTF-8 becomes %C3%A9.
            uri += '%';
            uri += kHex[c >> 4];
            uri += kHex[c & 15];
        }
    }
    return uri;
}

std::optional<int> FreedesktopDesktop::default_run(const std::vector<std::string>& argv,
                                                   std::chrono::milliseconds limit) {
    return run_detached({argv}, limit);
}

// gdbus takes its timeout in whole seconds, so 10000 ms becomes 10 and anything under a second is
// raised to 1.
void FreedesktopDesktop::show_file(const fs::path& file) {
    // The URI holds no quote or backslash, so it sits in the GVariant text as it is.
    const std::vector<std::string> call = {"gdbus",
                                           "call",
                                           "--session",
                                           "--dest",
                                           "org.freedesktop.FileManager1",
                                           "--object-path",
                                           "/org/freedesktop/FileManager1",
                                           "--method",
                                           "org.freedesktop.FileManager1.ShowItems",
                                           "--timeout",
                                           std::to_string(std::max<long>(1, wait_.count() / 1000)),
                                           "['" + file_uri(file) + "']",
                                           "''"};
    std::optional<int> shown;
    try {
        shown = run_(call, wait_);
    } catch (const std::system_error&) {
        // no gdbus: the folder will do
    }
    // Only exit code 0 counts as shown. A failed call, a missing gdbus and a helper still running,
    // whose result is nullopt, all go on to the folder.
    if (shown == 0) return;
    open_folder(fs::absolute(file).lexically_normal().parent_path());
}

void FreedesktopDesktop::open_folder(const fs::path& folder) {
    const std::string path = plain_path(folder);
    const auto code = run_({"xdg-open", path}, wait_);
    // An empty code means xdg-open was still running when the wait ended, which is not treated as
    // an error.
    if (code && *code != 0) throw std::runtime_error("Không mở được thư mục: " + path);
}

void FreedesktopDesktop::open_url(const std::string& url) {
    // Checked before any helper starts; the required http prefix also keeps the address from being
    // read as an option.
    if (!openable_url(url)) throw std::invalid_argument("Địa chỉ không hợp lệ: " + url);
    const auto code = run_({"xdg-open", url}, wait_);
    if (code && *code != 0) throw std::runtime_error("Không mở được địa chỉ: " + url);
}

Desktop& desktop() {
    // Built on the first call and shared by all callers afterwards.
    static FreedesktopDesktop system;
    return system;
}

}  // namespace corvane::platform
