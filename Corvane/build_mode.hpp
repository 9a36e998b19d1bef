#pragma once

// Set at link time by the build mode library (packaged or development).
namespace corvane::build_mode {

// True in the packaged program.
extern const bool packaged;
// The source tree's root, for a development run.
extern const char* const source_root;

}  // namespace corvane::build_mode
