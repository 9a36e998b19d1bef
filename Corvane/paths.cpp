/*
 * Works out where the program's files lie and which port it uses, once at start, and keeps the
 * result for the process. The base folder comes from the build mode, the rest is derived from it
 * in compute(), which also creates the data folders on disk. get() may be called only after a
 * load.
 */
#include "paths.hpp"

#include "build_mode.hpp"
#include "util/files.hpp"
#include "util/utf8.hpp"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace corvane::paths {
namespace {

std::unique_ptr<const Paths> g_paths;

std::optional<std::string> env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

}  // namespace

// Only an unset value gives the default; one that is set but blank is refused like any other
// non-number.
int parse_port(std::optional<std::string_view> value) {
    if (!value) return DEFAULT_PORT;
    const std::string digits = util::utf8::strip(*value);
    int port = 0;
    const auto* begin = digits.data();
    const auto* end = digits.data() + digits.size();
    // from_chars alone would accept a minus sign or stop at the first stray character. A number
    // too large for int shows in ec.
    const bool all_digits =
        !digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos;
    const auto [stop, ec] = std::from_chars(begin, end, port);
    if (!all_digits || ec != std::errc() || stop != end || port < 1 || port > 65535) {
        throw std::runtime_error("CORVANE_PORT phải là số cổng từ 1 đến 65535, không phải \"" +
                                 std::string(*value) + "\"");
    }
    return port;
}

fs::path packaged_base(std::string_view argv0, std::string_view path_env, const fs::path& cwd) {
    fs::path program(argv0);
    if (!argv0.empty() && argv0.find('/') == std::string_view::npos) {
        // As execvp does: every PATH entry in turn, an empty entry meaning the current folder.
        std::size_t start = 0;
        // The test includes the end position, so a trailing colon or an empty PATH still yields
        // its empty entry.
        while (start <= path_env.size()) {
            auto stop = path_env.find(':', start);
            if (stop == std::string_view::npos) stop = path_env.size();
            const std::string_view dir = path_env.substr(start, stop - start);
            // Joining an absolute entry to cwd gives the entry itself, so only relative ones are
            // taken from cwd.
            const fs::path candidate = (dir.empty() ? cwd : cwd / fs::path(dir)) / argv0;
            if (util::files::is_executable(candidate)) {
                program = candidate;
                break;
            }
            start = stop + 1;
        }
    }
    // A name found nowhere in PATH is placed in cwd. The clean-up is purely textual:
    // "/opt/app/bin/../run" gives "/opt/app", and links are not resolved.
    const fs::path absolute = program.is_absolute() ? program : cwd / program;
    return absolute.lexically_normal().parent_path();
}

Paths compute(const Inputs& in) {
    Paths p;
    p.FROZEN = in.frozen;
    p.BASE = in.base;
    p.RES = p.BASE;
    const bool mac_package = in.frozen && in.is_mac;
    p.USER_BASE = mac_package ? in.home / "Library" / "Application Support" / APP_NAME : p.BASE;
    p.DEFAULT_OUTPUT = mac_package ? in.home / "Movies" / APP_NAME : p.BASE / "outputs";
    p.STATIC = p.RES / "Corvane" / "static";
    p.DATA = p.USER_BASE / "data";
    p.DB_FILE = p.DATA / "studio.db";
    p.CHROME_PROFILES = p.DATA / "chrome";
    p.REFS = p.DATA / "refs";
    p.CHARACTERS = p.DATA / "characters";
    p.THUMBS = p.DATA / "thumbs";
    // Every prompt, account name and browser profile is kept in it: on a shared machine no
    // other user may look in.
    util::files::make_private_folder(p.DATA);
    for (const auto* folder : {&p.CHROME_PROFILES, &p.REFS, &p.CHARACTERS, &p.THUMBS}) {
        fs::create_directories(*folder);
    }
    p.ICON_ICO = p.RES / "assets" / "app.ico";
    // Parsed after the folders are made, so a bad port throws with them already on disk.
    p.PORT = parse_port(in.port_value);
    return p;
}

const Paths& load(const Inputs& inputs) {
    // If compute() throws, the earlier paths stay in place. A successful reload destroys them, and
    // references taken from get() before it dangle.
    g_paths = std::make_unique<const Paths>(compute(inputs));
    return *g_paths;
}

const Paths& load_for_process(const char* argv0) {
    Inputs inputs;
    inputs.frozen = build_mode::packaged;
    if (inputs.frozen) {
        inputs.base = packaged_base(argv0 ? argv0 : "", env("PATH").value_or("/bin:/usr/bin"),
                                    fs::current_path());
    } else {
        inputs.base = build_mode::source_root;
    }
    // An unset HOME passes unnoticed here because compute() uses it only for a packaged Mac
    // program.
    inputs.home = env("HOME").value_or("");
    inputs.port_value = env("CORVANE_PORT");
    return load(inputs);
}

const Paths& get() {
    if (!g_paths) throw std::logic_error("paths are read before they were loaded");
    return *g_paths;
}

}  // namespace corvane::paths
