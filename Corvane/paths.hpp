#pragma once

#include "version.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::paths {

namespace fs = std::filesystem;

inline constexpr int DEFAULT_PORT = 5680;

#if defined(_WIN32)
inline constexpr bool IS_WIN = true;
#else
inline constexpr bool IS_WIN = false;
#endif
#if defined(__APPLE__)
inline constexpr bool IS_MAC = true;
#else
inline constexpr bool IS_MAC = false;
#endif

// The program's folders and build constants, fixed for the life of the process.
struct Paths {
    bool FROZEN = false;
    fs::path BASE;
    fs::path RES;
    fs::path USER_BASE;
    fs::path DEFAULT_OUTPUT;
    fs::path STATIC;
    fs::path DATA;
    fs::path DB_FILE;
    fs::path CHROME_PROFILES;
    fs::path REFS;
    fs::path CHARACTERS;
    fs::path THUMBS;
    fs::path ICON_ICO;
    int PORT = DEFAULT_PORT;
};

// What the constants are worked out from.
struct Inputs {
    bool frozen = false;
    bool is_mac = IS_MAC;
    fs::path base;                          // the application's root folder
    fs::path home;                          // the user's home (macOS packaged rule only)
    std::optional<std::string> port_value;  // CORVANE_PORT, when set
};

// Works the constants out and creates the data folder with its four sub-folders.
// Throws when a folder cannot be made or the port is not a number from 1 to 65535.
Paths compute(const Inputs& inputs);

// The port from CORVANE_PORT: digits with optional surrounding blanks, 1 to 65535.
int parse_port(std::optional<std::string_view> value);

// The packaged program's root: the folder of argv[0], found on PATH as execvp would when it
// has no slash, made absolute against `cwd`. Links are not resolved, so a linked binary gets
// its own install folder.
fs::path packaged_base(std::string_view argv0, std::string_view path_env, const fs::path& cwd);

// Computes the constants for this process (build mode, argv[0], environment) and makes them
// the ones that get() returns. Called first thing at start.
const Paths& load_for_process(const char* argv0);

// Makes `inputs` the process's constants; tests use it with their own folders.
const Paths& load(const Inputs& inputs);

// The loaded constants; load() must have run.
const Paths& get();

}  // namespace corvane::paths
