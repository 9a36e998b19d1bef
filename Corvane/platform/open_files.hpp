#pragma once

// The process's limit on open files.

namespace corvane::platform {

// Raises the soft limit on open files to the hard limit, so that the sockets of many proxy
// tests, browsers and connections at once do not run out of descriptors under a low default.
// Children inherit it. A limit that cannot be changed stays as it was.
void raise_open_file_limit();

}  // namespace corvane::platform
