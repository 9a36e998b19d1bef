// Conversation ids in links and the address of a conversation's page.
#include "api/conversations.hpp"
#include "engine/muse/address.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>

namespace corvane::api {
namespace {

// Checks how a conversation id is recognised, how one is found inside a pasted link and how it is
// turned into a page address. The sample id below is the canonical lower-case form that the tests
// compare against.
const std::string kId = "0f8e2a4c-1b3d-4e5f-8a9b-0c1d2e3f4a5b";

TEST(Conversations, OnlyTheLowerCaseUuidFormIsAnId) {
    // The whole text has to match: one extra character at either end, missing hyphens or a final
    // "g", which is no hex digit, is enough to fail.
    const std::vector<std::pair<std::string, bool>> cases{
        {kId, true},
        {"0F8E2A4C-1B3D-4E5F-8A9B-0C1D2E3F4A5B", false},
        {"0f8e2a4c-1b3d-4e5f-8a9b-0c1d2e3f4a5b/", false},
        {"x0f8e2a4c-1b3d-4e5f-8a9b-0c1d2e3f4a5b", false},
        {"0f8e2a4c1b3d4e5f8a9b0c1d2e3f4a5b", false},
        {"0f8e2a4c-1b3d-4e5f-8a9b-0c1d2e3f4a5g", false},
        {"../../x", false},
        {"", false},
    };
    for (const auto& [text, valid] : cases)
        EXPECT_EQ(is_conversation_id(text), valid) << text;
}

TEST(Conversations, ALinkGivesItsFirstIdInLowerCase) {
    // The host doesn't matter, and of two ids the first is taken. An id cut short gives nothing.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
        {"https://muse.example.com/thread/0F8E2A4C-1B3D-4E5F-8A9B-0C1D2E3F4A5B", kId},
        {"any text 0f8e2a4c-1b3d-4e5f-8a9b-0c1d2e3f4a5b 11111111-2222-3333-4444-555555555555", kId},
        {"https://other.site/?c=0f8e2a4c-1b3d-4e5f-8a9b-0c1d2e3f4a5b#x", kId},
        {"https://muse.example.com/thread/new", std::nullopt},
        {"0f8e2a4c-1b3d-4e5f-8a9b", std::nullopt},
    };
    for (const auto& [link, id] : cases)
        EXPECT_EQ(conversation_id_in(link), id) << link;
}

TEST(Conversations, TheAddressFollowsTheBaseAddress) {
    ::unsetenv("PIVRA_MUSE_URL");
    EXPECT_EQ(engine::muse::MUSE_BASE(), "https://muse.example.com");
    EXPECT_EQ(engine::muse::muse_host(), "muse.example.com");
    EXPECT_EQ(conversation_url(kId), "https://muse.example.com/thread/" + kId);
    ::setenv("PIVRA_MUSE_URL", "http://127.0.0.1:8123/", 1);
    // The new value counts at once, so the address isn't cached between calls. The host leaves out
    // the port, and the base's final slash isn't doubled in the page address.
    EXPECT_EQ(engine::muse::muse_host(), "127.0.0.1");
    EXPECT_EQ(conversation_url(kId), "http://127.0.0.1:8123/thread/" + kId);
    ::unsetenv("PIVRA_MUSE_URL");
    EXPECT_THROW(conversation_url("abc/../../x"), std::invalid_argument);
}

}  // namespace
}  // namespace corvane::api
