#pragma once

// Waiting on the local port: for our server to answer, or for an earlier instance to let go.

namespace corvane::launcher {

// Waits until something answers on `port`: up to 150 checks, 0.1 s apart. Goes on all the
// same after the last one; the page then loads once the server answers.
void wait_for_server(int port);

// Waits until nothing answers on `port` any more: up to 200 checks, 0.1 s apart.
void wait_for_free_port(int port);

}  // namespace corvane::launcher
