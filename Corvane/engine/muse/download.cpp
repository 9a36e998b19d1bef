// Downloading a result file through the page, one piece of at most SLICE bytes per page call.
#include "engine/muse/download.hpp"

#include "engine/muse/client.hpp"
#include "engine/muse/page_records.hpp"
#include "engine/muse/page_values.hpp"
#include "util/files.hpp"

#include <sodium.h>

#include <boost/asio/this_coro.hpp>

#include <optional>
#include <system_error>

namespace corvane::engine::muse {
namespace {

namespace fs = std::filesystem;

constexpr double kOpenLimit = 300;
constexpr double kSliceLimit = 60;
constexpr double kCloseLimit = 10;

// Appends the bytes of standard padded base64 text to `out`, straight into its memory.
std::int64_t append_decoded(std::string& out, std::string_view base64) {
    if (base64.size() % 4 != 0) malformed("phần tệp không phải base64");
    const std::size_t padding = base64.ends_with("==") ? 2 : base64.ends_with("=") ? 1 : 0;
    const std::size_t start = out.size();
    out.resize(start + base64.size() / 4 * 3 - padding);
    std::size_t length = 0;
    const char* end = nullptr;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data() + start), out.size() - start,
                          base64.data(), base64.size(), nullptr, &length, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != base64.data() + base64.size()) {
        out.resize(start);
        malformed("phần tệp không phải base64");
    }
    out.resize(start + length);
    return static_cast<std::int64_t>(length);
}

// The page call that reads the piece at `off`, always SLICE long.
std::string slice_call(const std::string& id, std::int64_t off) {
    return "window.__cv.rawSlice(" + id + ", " + std::to_string(off) + ", " +
           std::to_string(SLICE) + ")";
}

class MemorySink : public PieceSink {
public:
    explicit MemorySink(std::string& out) : out_(out) {}
    void begin(std::int64_t size) override { out_.reserve(static_cast<std::size_t>(size)); }
    std::int64_t add(std::string_view base64) override { return append_decoded(out_, base64); }

private:
    std::string& out_;
};

// Writes the pieces into a new file beside the target; finish() moves it into place, never
// over another file.
class FileSink : public PieceSink {
public:
    explicit FileSink(fs::path target) : target_(std::move(target)) {}

    void begin(std::int64_t) override {
        const fs::path folder = target_.parent_path();
        told_as("Không tạo được tệp tạm",
                [&] { file_.emplace(folder.empty() ? fs::path(".") : folder); });
    }
    std::int64_t add(std::string_view base64) override {
        piece_.clear();
        const std::int64_t length = append_decoded(piece_, base64);
        told_as(kUnwritten, [&] { file_->write(piece_); });
        return length;
    }
    void finish() {
        bool placed = false;
        told_as(kUnwritten, [&] { placed = file_->commit(target_); });
        if (!placed) {
            throw fs::filesystem_error("Tệp đã có, không ghi đè", target_,
                                       std::make_error_code(std::errc::file_exists));
        }
    }

private:
    static constexpr const char* kUnwritten = "Không ghi được tệp tạm";

    // Runs `step`; a file error it throws is told with `what`.
    template <class Step>
    static void told_as(const char* what, const Step& step) {
        try {
            step();
        } catch (const fs::filesystem_error& failure) {
            throw fs::filesystem_error(what, failure.path1(), failure.code());
        }
    }

    fs::path target_;
    std::optional<util::files::NewFile> file_;
    std::string piece_;
};

}  // namespace

asio::awaitable<void> MuseClient::read_raw(std::string path, PieceSink& sink) {
    std::optional<std::string> id;  // the page's open file
    bool whole = true;
    // The first wait of this coroutine: a cancellation that comes later is caught with the
    // failure, so the close below runs whenever the file was opened. See docs/DEVELOPING.md,
    // coroutine pitfalls.
    const auto failure = co_await util::caught([&]() -> asio::awaitable<void> {
        const json::value opened =
            co_await _js("window.__cv.rawOpen(" + js_arg(path) + ")", kOpenLimit);
        const auto* handle = opened.if_object();
        const auto* id_value = handle ? handle->if_contains("id") : nullptr;
        // The id goes back into page calls: only a whole number, written by us, is taken.
        if (!id_value || !id_value->is_int64()) malformed("tệp đã mở thiếu \"id\"");
        id = std::to_string(id_value->get_int64());

        const auto* size_value = handle->if_contains("size");
        if (!size_value || !size_value->is_int64() || size_value->get_int64() < 0 ||
            size_value->get_int64() > MAX_DOWNLOAD) {
            malformed("kích thước tệp không hợp lệ");
        }
        const std::int64_t size = size_value->get_int64();
        co_await util::run_blocking(workers_, [&sink, size] { sink.begin(size); });
        for (std::int64_t off = 0; off < size; off += SLICE) {
            const std::string call = slice_call(*id, off);
            const json::value piece = co_await _js(call, kSliceLimit);
            if (!piece.is_string()) malformed("phần tệp không phải chữ");
            const std::string_view text = piece.get_string();
            const std::int64_t length =
                co_await util::run_blocking(workers_, [&sink, text] { return sink.add(text); });
            // Every piece holds exactly what was asked of the file; a short or a long one
            // cannot be it, even when the bytes happen to add up.
            if (length != std::min(SLICE, size - off)) {
                whole = false;
                break;
            }
        }
        // Full pieces up to the size do not show that the file ends there (one still being
        // written, a listing behind a rewrite): a read at the size must find nothing more.
        if (whole && size % SLICE == 0) {
            const std::string call = slice_call(*id, size);
            const json::value rest = co_await _js(call, kSliceLimit);
            if (!rest.is_string()) malformed("phần tệp không phải chữ");
            whole = rest.get_string().empty();
        }
    }());
    // The page keeps the open file until it is closed, so the close runs even for a
    // cancelled download.
    if (id) {
        if (failure) co_await asio::this_coro::reset_cancellation_state();
        co_await _js("window.__cv.rawClose(" + *id + ")", kCloseLimit);
    }
    if (failure) std::rethrow_exception(failure);
    if (!whole) throw GenerationError("Tải file bị thiếu dữ liệu");
}

asio::awaitable<std::string> MuseClient::download(std::string path) {
    std::string content;
    MemorySink sink(content);
    co_await read_raw(std::move(path), sink);
    co_return content;
}

asio::awaitable<void> MuseClient::download_to(std::string path, fs::path target) {
    FileSink sink(std::move(target));
    co_await read_raw(std::move(path), sink);
    co_await util::run_blocking(workers_, [&sink] { sink.finish(); });
}

}  // namespace corvane::engine::muse
