#include "api/http/file_body.hpp"

#include "util/async.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <signal.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <string>
#include <vector>

namespace corvane::api {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

namespace {

// The most one sendfile call is given: other connections get a turn of the loop between
// pieces, and a piece sent from a worker holds that worker only this long.
constexpr std::uint64_t kSendPiece = std::uint64_t{4} << 20;
// The pieces of the read-and-write way.
constexpr std::uint64_t kReadPiece = std::uint64_t{2} << 20;

struct PieceResult {
    ssize_t sent;
    int error;  // errno when sent < 0
};

// sendfile(2) has no MSG_NOSIGNAL: a peer that has gone raises SIGPIPE, which would end the
// program. The signal is held back in this thread during the call, and one it raised is taken.
PieceResult send_piece(int socket, int file, std::uint64_t offset, std::uint64_t count) {
    sigset_t pipe_signal;
    sigset_t before;
    ::sigemptyset(&pipe_signal);
    ::sigaddset(&pipe_signal, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_signal, &before);
    auto position = static_cast<off_t>(offset);
    PieceResult result{::sendfile(socket, file, &position, static_cast<std::size_t>(count)), 0};
    if (result.sent < 0) result.error = errno;
    if (result.error == EPIPE && ::sigismember(&before, SIGPIPE) == 0) {
        const timespec no_wait{};
        ::sigtimedwait(&pipe_signal, nullptr, &no_wait);
    }
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return result;
}

// Reads the file in pieces on a worker and writes each: for files sendfile cannot send.
asio::awaitable<bool> send_by_reading(tcp::socket& socket, const util::files::Fd& file,
                                      std::uint64_t offset, std::uint64_t end,
                                      asio::any_io_executor workers) {
    while (offset < end) {
        const auto want = static_cast<std::size_t>(std::min(kReadPiece, end - offset));
        const auto read = [&file, offset, want] {
            return util::files::read_at(file, offset, want);
        };
        const std::string piece = co_await util::run_blocking(workers, read);
        if (piece.empty()) co_return false;
        auto [ec, written] = co_await asio::async_write(socket, asio::buffer(piece), use_tuple);
        if (ec) co_return false;
        offset += written;
    }
    co_return true;
}

}  // namespace

// Mapping the file reads nothing; the mapping is only asked about.
bool in_page_cache(int file, std::uint64_t offset, std::uint64_t count) {
    static const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    const std::uint64_t start = offset / page * page;
    const auto span = static_cast<std::size_t>(offset + count - start);
    void* mapping = ::mmap(nullptr, span, PROT_READ, MAP_SHARED, file, static_cast<off_t>(start));
    if (mapping == MAP_FAILED) return false;
    std::vector<unsigned char> resident((span + page - 1) / page);
    const bool cached = ::mincore(mapping, span, resident.data()) == 0 &&
                        std::all_of(resident.begin(), resident.end(),
                                    [](unsigned char flags) { return (flags & 1) != 0; });
    ::munmap(mapping, span);
    return cached;
}

asio::awaitable<bool> send_file_body(tcp::socket& socket, const util::files::Fd& file,
                                     std::uint64_t offset, std::uint64_t length,
                                     asio::any_io_executor workers) {
    boost::system::error_code ec;
    // sendfile must find the socket full rather than wait on it.
    socket.non_blocking(true, ec);
    if (ec) co_return false;
    const std::uint64_t end = offset + length;
    while (offset < end) {
        const std::uint64_t want = std::min(kSendPiece, end - offset);
        const int to = socket.native_handle();
        const int from = file.get();
        const auto send = [to, from, offset, want] { return send_piece(to, from, offset, want); };
        PieceResult result{};
        if (in_page_cache(from, offset, want)) {
            result = send();
        } else {
            result = co_await util::run_blocking(workers, send);
        }
        if (result.sent > 0) {
            offset += static_cast<std::uint64_t>(result.sent);
            co_await util::next_turn();
            continue;
        }
        // The file ends before the promised length.
        if (result.sent == 0) co_return false;
        if (result.error == EINTR) continue;
        if (result.error == EAGAIN || result.error == EWOULDBLOCK) {
            auto [wait_ec] = co_await socket.async_wait(tcp::socket::wait_write, use_tuple);
            if (wait_ec) co_return false;
            continue;
        }
        if (result.error == EINVAL || result.error == ENOSYS || result.error == EOPNOTSUPP) {
            co_return co_await send_by_reading(socket, file, offset, end, workers);
        }
        co_return false;
    }
    co_return true;
}

}  // namespace corvane::api
