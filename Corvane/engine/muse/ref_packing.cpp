#include "engine/muse/ref_packing.hpp"

#include "engine/muse/image_packing.hpp"
#include "util/async.hpp"
#include "util/files.hpp"

namespace corvane::engine::muse {

std::vector<RefItem> existing_refs(std::vector<RefItem> refs) {
    std::erase_if(refs,
                  [](const RefItem& ref) { return !util::files::names_regular_file(ref.path); });
    return refs;
}

boost::asio::awaitable<std::pair<std::vector<Attachment>, std::vector<std::string>>> pack_on(
    boost::asio::any_io_executor workers, std::vector<RefItem> refs) {
    if (refs.empty()) co_return std::pair<std::vector<Attachment>, std::vector<std::string>>{};
    // The callable holds a reference only (g++ 12 and owning captures in run_blocking);
    // this frame outlives the call. See docs/DEVELOPING.md, coroutine pitfalls.
    co_return co_await util::run_blocking(std::move(workers), [&refs] { return pack_refs(refs); });
}

}  // namespace corvane::engine::muse
