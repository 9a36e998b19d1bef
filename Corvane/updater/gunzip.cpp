/*
 * Unpacks a gzip file to disk in bounded memory, handing each unpacked piece to a callback before
 * writing it. One loop refills the input buffer when it runs empty, inflates into a fixed output
 * buffer and checks the running total against the caller's limit. A failure or stop throws and can
 * leave a partial target behind, so the caller must not use the target unless the call returns.
 */
#include "updater/gunzip.hpp"

#include "util/errors.hpp"
#include "util/http_client.hpp"

#include <zlib.h>

#include <fstream>
#include <vector>

namespace corvane::updater {
namespace {

// Adding 16 to the window bits makes zlib accept the gzip format alone; other data is reported as
// an error.
constexpr int kGzipOnly = 16 + MAX_WBITS;

class Inflater {
public:
    Inflater() {
        if (inflateInit2(&stream_, kGzipOnly) != Z_OK) throw std::bad_alloc();
    }
    ~Inflater() { inflateEnd(&stream_); }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;
    z_stream* operator->() { return &stream_; }
    z_stream* get() { return &stream_; }

private:
    // Zeroed so that zlib uses its own allocators and the first pass of the loop finds no input
    // and reads some.
    z_stream stream_{};
};

}  // namespace

void gunzip_file(const std::filesystem::path& from, const std::filesystem::path& to,
                 std::uint64_t max_bytes, const std::function<void(std::string_view)>& on_piece,
                 std::stop_token stop) {
    const std::string name = from.filename().string();
    std::ifstream in(from, std::ios::binary);
    if (!in) throw Error("Không đọc được file " + from.string());
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    if (!out) throw Error("Không tạo được file " + to.string());

    Inflater z;
    std::vector<unsigned char> input(1 << 18);
    std::vector<unsigned char> output(1 << 20);
    std::uint64_t unpacked = 0;
    bool started = false;
    bool inside_member = false;
    for (;;) {
        if (z->avail_in == 0) {
            in.read(reinterpret_cast<char*>(input.data()),
                    static_cast<std::streamsize>(input.size()));
            if (in.gcount() == 0) break;
            z->next_in = input.data();
            z->avail_in = static_cast<uInt>(in.gcount());
        }
        z->next_out = output.data();
        z->avail_out = static_cast<uInt>(output.size());
        const int result = inflate(z.get(), Z_NO_FLUSH);
        // Z_BUF_ERROR means no progress was possible. With the input used up that just calls for
        // another read; with input left it would repeat for ever, so it counts as damage.
        const bool stuck = result == Z_BUF_ERROR && z->avail_in > 0;
        if (stuck || (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR)) {
            throw Error("File nén bị hỏng: " + name);
        }
        started = true;
        inside_member = result != Z_STREAM_END;
        const std::size_t produced = output.size() - z->avail_out;
        if (produced > 0) {
            unpacked += produced;
            // Tested before the piece is passed on or written, so the target never grows past the
            // limit however far the data would expand.
            if (unpacked > max_bytes) throw Error("File giải nén lớn hơn khai báo: " + name);
            const std::string_view piece(reinterpret_cast<const char*>(output.data()), produced);
            on_piece(piece);
            out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
            if (!out) throw Error("Không ghi được file " + to.string());
        }
        if (stop.stop_requested()) throw util::http::Stopped();
        // The reset leaves unread input in place, so a following member continues from the same
        // buffer.
        if (result == Z_STREAM_END) inflateReset(z.get());  // another member may follow
    }
    if (in.bad()) throw Error("Không đọc được file " + from.string());
    // Input that ended before any data or in the middle of a member is a truncated file, even
    // though each inflate call succeeded.
    if (!started || inside_member) throw Error("File nén bị hỏng: " + name);
    // Closing flushes the last buffered bytes, so a full disk may show up only here.
    out.close();
    if (!out) throw Error("Không ghi được file " + to.string());
}

}  // namespace corvane::updater
