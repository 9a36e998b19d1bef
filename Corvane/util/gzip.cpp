/*
 * Compresses a whole buffer into one gzip member with a single deflate call, which can finish in
 * one go because the output is sized beforehand to zlib's upper bound.
 */
#include "util/gzip.hpp"

#include <zlib.h>

#include <stdexcept>

namespace corvane::util {
namespace {

constexpr int kGzipWindow = 15 + 16;  // zlib's marker for a gzip header and trailer
constexpr int kMemoryLevel = 8;

}  // namespace

std::string gzip(std::string_view data) {
    z_stream stream{};
    if (deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, kGzipWindow, kMemoryLevel,
                     Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("zlib: deflateInit2 failed");
    }
    std::string out(deflateBound(&stream, static_cast<uLong>(data.size())), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&stream, Z_FINISH);
    // The length is read before deflateEnd gives up the stream, and `rc` is judged only after it,
    // so a failure frees zlib's memory too.
    out.resize(stream.total_out);
    deflateEnd(&stream);
    if (rc != Z_STREAM_END) throw std::runtime_error("zlib: deflate failed");
    return out;
}

}  // namespace corvane::util
