// Reading the quota through the page, with the visit of the settings page it may need.
#include "ops_fixture.hpp"
#include "util/clock.hpp"

#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

namespace corvane::test {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using engine::muse::GenerationError;

class Quota : public MuseOperations {
protected:
    // The tab on a conversation of its own, as a task run leaves it.
    std::string on_conversation() {
        queue(json::parse(R"([{"run": 0}])").as_array());
        const std::string id = start_conversation();
        show("/thread/" + id);
        return "/thread/" + id;
    }

    std::string reading_error() {
        try {
            run(client_->quota());
        } catch (const GenerationError& error) {
            return error.what();
        }
        return "(read)";
    }
};

TEST_F(Quota, TheFirstReadingVisitsTheSettingsPageAndComesBack) {
    const std::string here = on_conversation();
    util::clock::set_scale(0.2);
    *calls_ = 0;

    // A send asked for meanwhile waits until the tab is back.
    std::vector<std::string> ended;
    std::optional<engine::muse::QuotaInfo> info;
    // Named: the coroutines refer to their closures, which must outlive them.
    // See docs/DEVELOPING.md, coroutine pitfalls.
    const auto read_quota = [&]() -> asio::awaitable<void> {
        info = co_await client_->quota();
        ended.push_back("quota");
    };
    const auto send_line = [&]() -> asio::awaitable<void> {
        co_await client_->say(here.substr(8), "xin chào");
        ended.push_back("send");
    };
    const auto reading = util::spawn_task(loop_.get_executor(), read_quota());
    const auto sending = util::spawn_task(loop_.get_executor(), send_line());
    run(reading.join());
    run(sending.join());
    EXPECT_EQ(reading.error(), nullptr);
    EXPECT_EQ(sending.error(), nullptr);
    EXPECT_EQ(ended, (std::vector<std::string>{"quota", "send"}));

    ASSERT_TRUE(info);
    EXPECT_EQ(info->pct, 35);
    EXPECT_EQ(info->status, "ACTIVE");
    EXPECT_EQ(info->tier, "Miễn phí");
    EXPECT_EQ(info->subtitle, "Hạn mức tuần");
    EXPECT_EQ(info->label, "Đã dùng 35%");
    EXPECT_EQ(info->topupTotal, 1000);
    EXPECT_EQ(info->topupBalance, 400);
    EXPECT_EQ(info->topupLabel, "400 token");
    EXPECT_GT(info->resetsAt.value_or(0), util::clock::now());
    EXPECT_EQ(tab_address(), sim_->base_url() + here);
    // quota, path, goto, at least one more quota, the way back and resetChat.
    EXPECT_GE(calls_->load(), 6);

    // The page keeps its query for the rest of its load: one page call.
    *calls_ = 0;
    EXPECT_EQ(run(client_->quota()).pct, 35);
    EXPECT_EQ(calls_->load(), 1);
}

TEST_F(Quota, APageThatNeverGivesItEndsAfterItsTriesAndComesBack) {
    const std::string here = on_conversation();
    configure({{"quota_withheld", true}});
    util::clock::set_scale(0.05);
    *calls_ = 0;
    EXPECT_EQ(reading_error(), "Trang Cài đặt của Muse không trả về hạn mức");
    // quota, path, goto, 25 tries, the way back and resetChat.
    EXPECT_EQ(calls_->load(), 30);
    EXPECT_EQ(tab_address(), sim_->base_url() + here);
    EXPECT_FALSE(client_->send_lock.locked());
}

TEST_F(Quota, ASettingsPageThatDoesNotOpenIsAnErrorAtOnce) {
    const std::string here = on_conversation();
    configure({{"subscriptions_blocked", true}});
    *calls_ = 0;
    EXPECT_EQ(reading_error(), "Không chuyển được sang trang Cài đặt của Muse");
    EXPECT_EQ(calls_->load(), 3);
    EXPECT_EQ(tab_address(), sim_->base_url() + here);
}

}  // namespace
}  // namespace corvane::test
