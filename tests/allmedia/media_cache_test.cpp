// The media cache in real Chromium against the Muse simulator: one download shared by every
// requester (one of them cancelled), files of two slices, a size Muse lies about, an empty
// cache file downloaded again, and how the route serves what it holds.
#include "browser_fixture.hpp"
#include "db/store.hpp"
#include "engine/muse/download.hpp"
#include "util/async.hpp"
#include "util/files.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/json/parse.hpp>

#include <future>

namespace corvane::test {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = boost::json;

// Signed, to compare directly with the sizes taken from JSON.
std::int64_t size_of(const fs::path& file) {
    return static_cast<std::int64_t>(fs::file_size(file));
}

class AllMediaCacheTest : public AllMediaBrowserTest {
protected:
    // Path and size go into the query as they are, without escaping, so the path must hold no
    // character with a meaning there.
    static std::string media_target(const std::string& path, std::int64_t size) {
        return am("media", "&path=" + path + "&size=" + std::to_string(size));
    }
};

TEST_F(AllMediaCacheTest, FiveRequestersShareOneDownloadThatOutlivesACancelledOne) {
    // One full slice and 1000 bytes more, so that the download needs two reads.
    const auto file = image_file(engine::muse::SLICE + 1000);
    const std::string path(file.at("path").as_string());
    const std::int64_t bytes = file.at("bytes").as_int64();
    // Slowed only after the file exists, so that the download is still under way when the
    // cancellation arrives.
    control("account", json::object{{"name", kSimAccount}, {"slice_delay", 1}});
    auto cache = make_cache();
    auto& loop = served_->runtime().loop;

    asio::cancellation_signal cancel;
    std::vector<std::future<fs::path>> requests;
    // Only this first request is tied to the cancellation slot; the four below cannot be cancelled
    // through it.
    requests.push_back(
        asio::co_spawn(loop, cache->fetch(kAccount, path, bytes),
                       asio::bind_cancellation_slot(cancel.slot(), asio::use_future)));
    for (int i = 1; i < 5; ++i)
        requests.push_back(
            asio::co_spawn(loop, cache->fetch(kAccount, path, bytes), asio::use_future));
    // A logged slice proves that the shared download has started; cancelling earlier could hit a
    // request that has not reached it yet.
    ASSERT_TRUE(wait_until([&] { return !logged("slice").empty(); }));
    // The signal is not safe to use from several threads, so it is emitted on the loop that runs
    // the coroutines.
    asio::post(loop, [&] { cancel.emit(asio::cancellation_type::terminal); });

    // get() rethrows what ended the coroutine, and so tells that the cancellation reached this
    // requester.
    EXPECT_THROW(requests[0].get(), boost::system::system_error);
    const fs::path cached = cache->_cache_file(kAccount, path, bytes);
    for (int i = 1; i < 5; ++i)
        EXPECT_EQ(requests[i].get(), cached);
    EXPECT_EQ(size_of(cached), bytes);
    EXPECT_EQ(logged("open").size(), 1u);
    // The second slice comes back short, with 1000 bytes, which marks the end of the file; no
    // third read is needed.
    EXPECT_EQ(logged("slice").size(), 2u);
    // The count belongs to the loop's coroutines, so it is read there. Zero means the finished
    // download left no entry behind.
    EXPECT_EQ(util::run_on_loop(loop, [&] { return cache->_fetching_count(); }), 0u);
}

TEST_F(AllMediaCacheTest, AnAccountDownloadsAtMostThreeFilesAtOnce) {
    std::vector<json::object> files;
    // Each call makes a conversation of its own, so these are four separate downloads with nothing
    // to share.
    for (int i = 0; i < 4; ++i)
        files.push_back(image_file(3000));
    control("account", json::object{{"name", kSimAccount}, {"slice_delay", 1}});
    auto cache = make_cache();
    auto& loop = served_->runtime().loop;
    std::vector<std::future<fs::path>> requests;
    for (const auto& file : files) {
        requests.push_back(
            asio::co_spawn(loop,
                           cache->fetch(kAccount, std::string(file.at("path").as_string()),
                                        file.at("bytes").as_int64()),
                           asio::use_future));
    }
    for (auto& request : requests)
        EXPECT_TRUE(fs::exists(request.get()));
    // The sequence numbers put the simulator's calls in one order across operations. The third
    // open coming before the first close shows that three really run side by side, not merely that
    // there are at most three.
    const auto opens = logged("open");
    const auto closes = logged("close");
    ASSERT_EQ(opens.size(), 4u);
    ASSERT_FALSE(closes.empty());
    // The fourth opens only once one of the first three has been closed.
    EXPECT_GT(opens[3].at("seq").as_int64(), closes[0].at("seq").as_int64());
    EXPECT_LT(opens[2].at("seq").as_int64(), closes[0].at("seq").as_int64());
}

TEST_F(AllMediaCacheTest, TheRouteServesTheFileSafelyAndKeepsIt) {
    const auto file = image_file(engine::muse::SLICE * 2);
    const std::string path(file.at("path").as_string());
    const std::int64_t bytes = file.at("bytes").as_int64();
    // This first request finds nothing cached and downloads; the reply is kept to compare with the
    // later hit.
    const auto reply = get(media_target(path, bytes));
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(static_cast<std::int64_t>(reply.body.size()), bytes);
    EXPECT_TRUE(reply.body.starts_with("\x89PNG"));
    EXPECT_EQ(reply.header("Content-Type"), "image/png");
    EXPECT_EQ(reply.header("Cache-Control"), "max-age=31536000");
    EXPECT_EQ(reply.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(reply.header("Content-Security-Policy"), "sandbox");
    // Two whole pieces, then a read at the end that finds nothing more.
    EXPECT_EQ(logged("slice").size(), 3u);

    // A hit touches neither the account nor Muse, even once the account is gone.
    db::x("DELETE FROM accounts");
    EXPECT_EQ(get(media_target(path, bytes)).body, reply.body);
    EXPECT_EQ(logged("open").size(), 1u);
    // The size is part of what identifies a cached file. With another size the request is a miss,
    // which needs the account that has just been deleted.
    EXPECT_EQ(get(media_target(path, 5120)).status, 404);
}

TEST_F(AllMediaCacheTest, AnEmptyCacheFileIsDownloadedAgain) {
    const auto file = image_file(3000);
    const std::string path(file.at("path").as_string());
    const std::int64_t bytes = file.at("bytes").as_int64();
    auto cache = make_cache();
    // Computed by the test's own cache, yet the route looks in the same place, so a file put here
    // is what the route finds.
    const fs::path cached = cache->_cache_file(kAccount, path, bytes);
    util::files::write_whole(cached, "");
    ASSERT_EQ(get(media_target(path, bytes)).status, 200);
    EXPECT_EQ(size_of(cached), bytes);
    // One open shows that the empty file was not taken for a hit.
    EXPECT_EQ(logged("open").size(), 1u);
}

TEST_F(AllMediaCacheTest, ALyingSizeIsRefusedAndNothingIsKept) {
    struct Case {
        const char* name;
        std::int64_t bytes;
        std::int64_t lie;
    };
    // In the first case Muse reports 3050 bytes and delivers 3000. In the second it reports
    // exactly 2 * SLICE while the file has 1000 more, so counting the expected bytes alone would
    // not reveal the lie.
    const Case cases[] = {
        {"a little longer than the file", 3000, 50},
        // Every piece comes back full, and the file goes on past them.
        {"shorter, at a whole number of pieces", 2 * engine::muse::SLICE + 1000, -1000},
    };
    auto cache = make_cache();
    std::size_t opens = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = image_file(c.bytes, c.lie);
        const std::string path(file.at("path").as_string());
        // This is the size Muse reports, lie included, and the one a browser would ask with.
        const std::int64_t bytes = file.at("bytes").as_int64();
        const auto reply = get(media_target(path, bytes));
        EXPECT_EQ(reply.status, 404);
        EXPECT_EQ(reply.json().at("detail"),
                  "Không tải được file từ Muse: Tải file bị thiếu dữ liệu");
        // The whole folder has to be empty: neither a finished file nor a partial one may remain.
        EXPECT_TRUE(fs::is_empty(cache->_cache_file(kAccount, path, bytes).parent_path()));
        // Failures are not remembered: the next request downloads again.
        EXPECT_EQ(get(media_target(path, bytes)).status, 404);
        // Two requests for each case, with one open apiece; the log runs on across the cases, so
        // the total grows to 2 and then 4.
        opens += 2;
        EXPECT_EQ(logged("open").size(), opens);
    }
}

TEST_F(AllMediaCacheTest, AFileOfAnotherTypeIsServedAsBytes) {
    auto cache = make_cache();
    // The file is put straight into the cache, so Muse is not asked. The size 7 only has to match
    // the one in the request, as it takes part in finding the file.
    const fs::path cached = cache->_cache_file(kAccount, "/workspace/outputs/page.html", 7);
    util::files::write_whole(cached, "<b>x</b>");
    const auto reply = get(media_target("/workspace/outputs/page.html", 7));
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(reply.header("Content-Security-Policy"), "sandbox");
}

}  // namespace
}  // namespace corvane::test
