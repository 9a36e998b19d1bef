#pragma once

#include "api/http/router.hpp"
#include "writer/writer.hpp"

#include <memory>

namespace corvane::api {

// The writer's route group "/api/writer": POST generate, POST film and GET film/{jid}, in
// that order, all on the event loop.
RouteGroup writer_routes(std::shared_ptr<writer::Writer> writer);

}  // namespace corvane::api
