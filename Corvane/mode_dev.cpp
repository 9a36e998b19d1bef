// Development run: data in the source tree, interface files read from their folder.
#include "build_mode.hpp"
#include "embedded_bundle.hpp"

namespace corvane {

const bool build_mode::packaged = false;
const char* const build_mode::source_root = CORVANE_SOURCE_ROOT;

const embedded_bundle::Table* embedded_bundle::table() {
    return nullptr;
}

}  // namespace corvane
