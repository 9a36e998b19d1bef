#pragma once
// Modules of this build that the program loads from beside itself when it first needs them,
// so that their libraries (the window toolkit, the image codecs) cost nothing until then.
// Each exports one function answering a table of function pointers whose first member is the
// table's version.

#include <string>

namespace corvane::util::modules {

template <class Entry>
struct Loaded {
    const Entry* entry = nullptr;  // none when the module is missing or of another build
    std::string error;             // why there is no entry
};

// The table that `symbol` of the module file `file` (a name beside the program) answers. The
// module is never unloaded, as what it hands out lives as long as the program; callers keep
// the answer rather than asking again.
const void* load_entry(const char* file, const char* symbol, int version, std::string& error);

template <class Entry>
Loaded<Entry> load(const char* file, const char* symbol, int version) {
    Loaded<Entry> loaded;
    loaded.entry = static_cast<const Entry*>(load_entry(file, symbol, version, loaded.error));
    return loaded;
}

}  // namespace corvane::util::modules
