#pragma once

#include "worker/account_client.hpp"

#include <boost/asio/any_io_executor.hpp>

namespace corvane::worker {

// The clients of the real Muse driver: one MuseClient per account, its blocking parts run on
// `workers`.
ClientFactory muse_client_factory(asio::any_io_executor workers);

}  // namespace corvane::worker
