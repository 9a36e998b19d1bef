/*
 * Loads a shared library from the running executable's own directory and hands back its table only
 * if the version matches; otherwise the result is null and `error` says why.
 */
#include "util/modules.hpp"

#include <dlfcn.h>

#include <filesystem>

namespace corvane::util::modules {

const void* load_entry(const char* file, const char* symbol, int version, std::string& error) {
    std::error_code ec;
    const auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
    // A bare name would send dlopen down the library search path.
    if (ec || !program.is_absolute()) {
        error = "không tìm được thư mục của chương trình";
        return nullptr;
    }
    const auto path = program.parent_path() / file;
    // RTLD_NOW makes unresolved functions fail here rather than at a first call later; RTLD_LOCAL
    // keeps the module's symbols from resolving those of libraries loaded afterwards.
    void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        error = ::dlerror();
        return nullptr;
    }
    using EntryFunction = const void* (*)();
    const auto find = reinterpret_cast<EntryFunction>(::dlsym(module, symbol));
    const void* entry = find ? find() : nullptr;
    // Every table starts with its version.
    if (entry == nullptr || *static_cast<const int*>(entry) != version) {
        error = path.string() + ": không phải thư viện của bản này";
        return nullptr;
    }
    return entry;
}

}  // namespace corvane::util::modules
