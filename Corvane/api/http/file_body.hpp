#pragma once

#include "util/files.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>

namespace corvane::api {

// Whether every page of `count` bytes of `file` from `offset` is in the page cache, so that
// sending them never waits for the disk.
bool in_page_cache(int file, std::uint64_t offset, std::uint64_t count);

// Sends `length` bytes of `file` from `offset` on `socket`, on the socket's loop. The kernel
// moves the bytes from the page cache to the socket (sendfile(2)); a piece that is not in the
// page cache is sent from a `workers` thread, so the loop never waits for the disk. A file
// that sendfile cannot take is read in pieces on the workers and written instead. False when
// the connection failed, or when the file ended early (it shrank meanwhile): the caller ends
// the connection rather than leave the answer short.
boost::asio::awaitable<bool> send_file_body(boost::asio::ip::tcp::socket& socket,
                                            const util::files::Fd& file, std::uint64_t offset,
                                            std::uint64_t length,
                                            boost::asio::any_io_executor workers);

}  // namespace corvane::api
