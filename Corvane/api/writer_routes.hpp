#pragma once

#include "api/http/router.hpp"
#include "writer/writer.hpp"

namespace corvane::api {

// The writer's route group "/api/writer": POST generate, POST film and GET film/{jid}, in
// that order, all on the event loop.
RouteGroup writer_routes(writer::Writer& writer);

}  // namespace corvane::api
