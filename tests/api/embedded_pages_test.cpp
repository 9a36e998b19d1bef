// The page and the interface files as the packaged program serves them: from the files
// embedded in the build, by the listed names only.
#include "api/local_api.hpp"
#include "bundle.hpp"
#include "support/idle_services.hpp"
#include "support/server_fixture.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace corvane::api {
namespace {

// Checks that the page and its scripts, styles and images are served from the files embedded in
// the build, by comparing the replies with the source tree at this path. The build stamp ties the
// tests together: it versions the links in the page and is the ETag that lets a browser keep its
// copy. The fixture starts the app on idle services, because these requests need nothing from a
// runner or from tasks.
const std::string kSourceStatic = CORVANE_SOURCE_ROOT "/Corvane/static/";

class EmbeddedPages : public test::ServerTest {
protected:
    void SetUp() override {
        ServerTest::SetUp();
        // Built here and not with the fixture, because it needs the loop of the runtime; the app
        // made next is given its runner and tasks, so it has to come first.
        services_.emplace(runtime().loop);
        serve(make_app({services_->runner, services_->tasks, runtime().workers.get_executor(),
                        runtime().frames.get_executor()}));
    }
    std::optional<test::IdleServices> services_;
};

TEST_F(EmbeddedPages, ThePageCarriesTheBuildStamp) {
    ASSERT_TRUE(bundle::available());
    const auto page = client().get("/");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.header("Cache-Control"), "no-cache");
    EXPECT_NE(page.body.find("<html lang=\"vi\">"), std::string::npos);
    for (const char* name : {"/style.css?v=", "/main.js?v="}) {
        // The closing quote makes sure that the stamp is the whole version value and not just the
        // start of a longer one.
        EXPECT_NE(page.body.find(name + *bundle::STAMP() + "\""), std::string::npos) << name;
    }
    // No placeholder may be left where a stamp belongs.
    EXPECT_EQ(page.body.find("__VER__"), std::string::npos);
}

TEST_F(EmbeddedPages, InterfaceFilesComeFromTheBuild) {
    struct Case {
        std::string target;
        int status;
        std::string type;
        std::string source;  // the file whose bytes are the answer; empty for a refusal
        std::string cache;   // Cache-Control of an answer
    };
    // With a v parameter a file may be cached for 86400 seconds, one day; the same file without it
    // must be revalidated. The 404 rows show that names are matched exactly: a change of case, a
    // doubled or encoded slash, a folder name or a dot segment finds nothing, even where the
    // tidied path would name a real file, as /lib/../main.js does.
    const std::vector<Case> cases{
        {"/style.css?v=0123456789", 200, "text/css; charset=utf-8", "style.css", "max-age=86400"},
        {"/main.js?v=0123456789", 200, "application/javascript", "main.js", "max-age=86400"},
        {"/style.css", 200, "text/css; charset=utf-8", "style.css", "no-cache"},
        {"/main.js", 200, "application/javascript", "main.js", "no-cache"},
        {"/lib/api.js", 200, "application/javascript", "lib/api.js", "no-cache"},
        {"/i18n/vi.js", 200, "application/javascript", "i18n/vi.js", "no-cache"},
        {"/screens/projects/project.js", 200, "application/javascript",
         "screens/projects/project.js", "no-cache"},
        {"/logo.png", 200, "image/png", "logo.png", "no-cache"},
        {"/index.html", 200, "text/html; charset=utf-8", "index.html", "no-cache"},
        {"/Style.css", 404, "application/json", "", ""},
        {"/_style.css", 404, "application/json", "", ""},
        {"/missing.js", 404, "application/json", "", ""},
        {"/package.json", 404, "application/json", "", ""},
        {"/lib", 404, "application/json", "", ""},
        {"/lib/", 404, "application/json", "", ""},
        {"/lib//api.js", 404, "application/json", "", ""},
        {"/lib%2fapi.js", 404, "application/json", "", ""},
        {"/lib/../main.js", 404, "application/json", "", ""},
        {"/static/style.css", 404, "application/json", "", ""},
        {"/%2e%2e", 404, "application/json", "", ""},
        {"/..%2fpaths.hpp", 404, "application/json", "", ""},
        {"/..%5cpaths.hpp", 404, "application/json", "", ""},
    };
    for (const auto& c : cases) {
        const auto reply = client().get(c.target);
        EXPECT_EQ(reply.status, c.status) << c.target;
        EXPECT_EQ(reply.header("Content-Type"), c.type) << c.target;
        if (c.source.empty()) {
            EXPECT_EQ(reply.body, R"({"detail":"Not Found"})") << c.target;
        } else {
            EXPECT_EQ(reply.header("Cache-Control"), c.cache) << c.target;
            // EXPECT_TRUE on a comparison keeps a mismatch from printing two whole files, some of
            // them binary, into the test output.
            EXPECT_TRUE(reply.body == test::read_file(kSourceStatic + c.source)) << c.target;
        }
    }
}

TEST_F(EmbeddedPages, AModuleIsRevalidatedAgainstTheBuild) {
    const auto first = client().get("/lib/api.js");
    ASSERT_EQ(first.status, 200);
    // A missing header becomes an empty string, so it shows up as a failed comparison on the next
    // line.
    const std::string etag = first.header("ETag").value_or("");
    // The tag is the quoted build stamp, not a hash of this file, so a new stamp makes a browser
    // fetch the file again even if its bytes are the same.
    EXPECT_EQ(etag, "\"" + *bundle::STAMP() + "\"");

    struct Case {
        std::string name;
        std::string if_none_match;
        int status;
        bool body;
    };
    // The header may list several tags, and a W/ prefix is ignored in the comparison, so the
    // second case still counts as a match. A tag that differs from the stamp gets the full file.
    const std::vector<Case> cases{
        {"the build's copy", etag, 304, false},
        {"among others", "\"0000000000\", W/" + etag, 304, false},
        {"another build's copy", "\"0000000000\"", 200, true},
    };
    for (const auto& c : cases) {
        const auto reply = client().get("/lib/api.js", {{"If-None-Match", c.if_none_match}});
        EXPECT_EQ(reply.status, c.status) << c.name;
        // A 304 has no body but must still carry the ETag and the cache rule, just as the 200
        // does.
        EXPECT_EQ(reply.header("ETag"), etag) << c.name;
        EXPECT_EQ(reply.header("Cache-Control"), "no-cache") << c.name;
        EXPECT_EQ(reply.body, c.body ? first.body : "") << c.name;
    }
}

}  // namespace
}  // namespace corvane::api
