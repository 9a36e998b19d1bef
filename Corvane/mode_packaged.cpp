// Packaged program: install folder from argv[0]; the interface files come from the
// generated table.
#include "build_mode.hpp"

namespace corvane {

const bool build_mode::packaged = true;
const char* const build_mode::source_root = "";

}  // namespace corvane
