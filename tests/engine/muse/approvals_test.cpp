// Refusing approval requests through the page: only those raised since the given moment that
// offer "deny" are answered, always with "deny".
#include "ops_fixture.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace corvane::test {
namespace {

namespace json = boost::json;
using ::testing::ElementsAre;
using ::testing::StartsWith;

class Approvals : public MuseOperations {
protected:
    // A conversation whose run waits, and these requests raised in it; gives their ids.
    std::vector<std::string> raise(json::array requests) {
        queue(json::parse(R"([{"never_finish": true}])").as_array());
        const std::string id = start_conversation();
        const auto ids = control("approvals", json::object{{"account", kAccount},
                                                           {"thread", id},
                                                           {"approvals", std::move(requests)}});
        // The tests index this list by position, so ids[1] must belong to the second request
        // given.
        std::vector<std::string> out;
        for (const auto& raised : ids.at("ids").as_array())
            out.emplace_back(raised.as_string());
        return out;
    }

    // Renders each logged decision as one line, such as "<id> deny rev 3 ok". Serializing `rev`
    // instead of reading it as a number lets a null revision show up as "null".
    std::vector<std::string> decisions() const {
        std::vector<std::string> out;
        for (const auto& d : logged("decide")) {
            out.push_back(std::string(d.at("approval").as_string()) + " " +
                          std::string(d.at("decision").as_string()) + " rev " +
                          json::serialize(d.at("rev")) + " " +
                          std::string(d.at("result").as_string()));
        }
        return out;
    }
};

TEST_F(Approvals, OnlyTheQualifyingRequestsAreDeniedAndNothingIsApproved) {
    const std::int64_t since = now_ms();
    // The first request is one millisecond too old, the second sits exactly on the limit and still
    // counts, the third offers no "deny", the fourth has null options, which count as offering it,
    // and the fifth has a time that is not a number. That leaves two to deny.
    const auto ids = raise(json::array{
        json::object{{"at", since - 1}, {"label", "Trước đó"}},
        json::object{{"at", since}, {"rev", 3}, {"label", "Cho phép tải tệp lên?"}},
        json::object{
            {"at", since + 1}, {"options", json::array{"approve"}}, {"label", "Trả tiền?"}},
        json::object{{"at", since + 2}, {"options", nullptr}, {"rev", nullptr}, {"label", nullptr}},
        json::object{{"at", "sắp tới"}, {"label", "Hỏng"}},
    });

    EXPECT_EQ(run(client_->deny_approvals(since)), 2);
    // The revision goes back as it was listed, null included. In the log lines below, a request
    // with a null label is named by its id instead.
    EXPECT_THAT(decisions(), ElementsAre(ids[1] + " deny rev 3 ok", ids[3] + " deny rev null ok"));
    // In the order the page lists them.
    EXPECT_THAT(
        lines_,
        ElementsAre(
            "[Muse] Tự từ chối yêu cầu \"Cho phép tải tệp lên?\" (không cần cho việc tạo "
            "ảnh/video)",
            "[Muse] Tự từ chối yêu cầu \"" + ids[3] + "\" (không cần cho việc tạo ảnh/video)",
            StartsWith("[Muse] ⚠ Bỏ qua yêu cầu phê duyệt không đúng dạng: {\"id\": \"" + ids[4])));

    // The answered ones are gone; the malformed one is not warned about again.
    EXPECT_EQ(run(client_->deny_approvals(since)), 0);
    EXPECT_EQ(lines_.size(), 3u);
    // The log covers the whole test, so an unchanged count shows that the second pass sent no
    // further decision.
    EXPECT_EQ(logged("decide").size(), 2u);
}

TEST_F(Approvals, AFailedAnswerIsWarnedAboutAndTheOthersGoOn) {
    // Read before the requests are raised, since they name no time of their own and must not count
    // as older than this moment.
    const std::int64_t since = now_ms();
    // One failure is armed, so the first answer fails and the next two go through. The returned
    // count covers successful answers: 2 of 3.
    configure({{"decide_failures", 1}});
    const auto ids =
        raise(json::array{json::object{{"label", "Một"}}, json::object{{"label", "Hai"}},
                          json::object{{"label", nullptr}}});
    EXPECT_EQ(run(client_->deny_approvals(since)), 2);
    ASSERT_EQ(lines_.size(), 3u);
    EXPECT_THAT(lines_[0], StartsWith("[Muse] ⚠ Không từ chối được yêu cầu phê duyệt \"Một\": "));
    EXPECT_EQ(lines_[1], "[Muse] Tự từ chối yêu cầu \"Hai\" (không cần cho việc tạo ảnh/video)");
    EXPECT_EQ(lines_[2],
              "[Muse] Tự từ chối yêu cầu \"" + ids[2] + "\" (không cần cho việc tạo ảnh/video)");
    // The failed attempt appears once, so it was not tried again within the same call.
    EXPECT_THAT(decisions(), ElementsAre(ids[0] + " deny rev 1 failed", ids[1] + " deny rev 1 ok",
                                         ids[2] + " deny rev 1 ok"));
}

TEST_F(Approvals, AListThatCannotBeReadCountsNone) {
    // Replaces the page helper with one whose `approvals` throws. The call is expected to swallow
    // that error and give 0 without writing a line, so a broken list does not disturb its caller.
    client_->set_helper_source([] {
        return std::string("window.__cv = {approvals: () => { throw new Error('hỏng'); }};");
    });
    EXPECT_EQ(run(client_->deny_approvals(now_ms())), 0);
    EXPECT_TRUE(lines_.empty());
}

}  // namespace
}  // namespace corvane::test
