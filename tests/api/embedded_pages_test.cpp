// The page and the interface files as the packaged program serves them: from the files
// embedded in the build, by one-segment names only.
#include "api/local_api.hpp"
#include "bundle.hpp"
#include "support/idle_services.hpp"
#include "support/server_fixture.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace corvane::api {
namespace {

const std::string kSourceStatic = CORVANE_SOURCE_ROOT "/Corvane/static/";

class EmbeddedPages : public test::ServerTest {
protected:
    void SetUp() override {
        ServerTest::SetUp();
        services_.emplace(runtime().loop);
        serve(make_app({services_->runner, services_->tasks, runtime().workers.get_executor()}));
    }
    std::optional<test::IdleServices> services_;
};

TEST_F(EmbeddedPages, ThePageCarriesTheBuildStamp) {
    ASSERT_TRUE(bundle::available());
    const auto page = client().get("/");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.header("Cache-Control"), "no-cache");
    EXPECT_NE(page.body.find("<html lang=\"vi\">"), std::string::npos);
    for (const char* name : {"/style.css?v=", "/i18n.js?v=", "/app.js?v="}) {
        EXPECT_NE(page.body.find(name + *bundle::STAMP() + "\""), std::string::npos) << name;
    }
    EXPECT_EQ(page.body.find("__VER__"), std::string::npos);
}

TEST_F(EmbeddedPages, InterfaceFilesComeFromTheBuild) {
    struct Case {
        std::string target;
        int status;
        std::string type;
        std::string source;  // the file whose bytes are the answer; empty for a refusal
    };
    const std::vector<Case> cases{
        {"/style.css", 200, "text/css; charset=utf-8", "style.css"},
        {"/style.css?v=0123456789", 200, "text/css; charset=utf-8", "style.css"},
        {"/app.js", 200, "application/javascript", "app.js"},
        {"/i18n.js", 200, "application/javascript", "i18n.js"},
        {"/logo.png", 200, "image/png", "logo.png"},
        {"/index.html", 200, "text/html; charset=utf-8", "index.html"},
        {"/Style.css", 404, "application/json", ""},
        {"/_style.css", 404, "application/json", ""},
        {"/missing.js", 404, "application/json", ""},
        {"/static/style.css", 404, "application/json", ""},
        {"/%2e%2e", 404, "application/json", ""},
        {"/..%2fpaths.hpp", 404, "application/json", ""},
        {"/..%5cpaths.hpp", 404, "application/json", ""},
    };
    for (const auto& c : cases) {
        const auto reply = client().get(c.target);
        EXPECT_EQ(reply.status, c.status) << c.target;
        EXPECT_EQ(reply.header("Content-Type"), c.type) << c.target;
        if (c.source.empty()) {
            EXPECT_EQ(reply.body, R"({"detail":"Not Found"})") << c.target;
        } else {
            EXPECT_EQ(reply.header("Cache-Control"), "max-age=86400") << c.target;
            EXPECT_TRUE(reply.body == test::read_file(kSourceStatic + c.source)) << c.target;
        }
    }
}

}  // namespace
}  // namespace corvane::api
