#pragma once

// The references of one message made ready to send: the files that can be attached, packed
// on a worker thread so the loop stays free.

#include "engine/muse/attachment.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <string>
#include <utility>
#include <vector>

namespace corvane::engine::muse {

// The references that name regular files, in their order; folders, devices and missing paths
// are dropped.
std::vector<RefItem> existing_refs(std::vector<RefItem> refs);

// pack_refs run on `workers`: the attachments and the shrink notes. Without references no
// thread is used.
boost::asio::awaitable<std::pair<std::vector<Attachment>, std::vector<std::string>>> pack_on(
    boost::asio::any_io_executor workers, std::vector<RefItem> refs);

}  // namespace corvane::engine::muse
