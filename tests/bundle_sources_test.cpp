// A build without embedded files reads them from the source folders on every call.
#include "bundle.hpp"

#include "paths.hpp"
#include "support/store_fixture.hpp"

#include <gtest/gtest.h>

namespace corvane::bundle {
namespace {

namespace fs = std::filesystem;

// Lays out a small source tree, with two files outside static as targets for names that try to
// climb out.
class BundleSources : public test::InstallTest {
protected:
    void SetUp() override {
        InstallTest::SetUp();
        test::write_file(install_ / "Corvane/static/style.css", "body{}");
        test::write_file(install_ / "Corvane/static/index.html", "<html lang=\"__LANG__\">");
        // Bytes 0x89, 0xff and 0xfe make this invalid as UTF-8, which the last test relies on.
        test::write_file(install_ / "Corvane/static/logo.png", "\x89PNG\r\n\x1a\n\xff\xfe");
        test::write_file(install_ / "Corvane/secret.txt", "outside static");
        test::write_file(install_ / "outside.css", "outside");
    }
};

TEST_F(BundleSources, ReadsFilesBesideTheComponent) {
    EXPECT_FALSE(available());
    EXPECT_FALSE(STAMP());
    EXPECT_EQ(HERE(), install_.path() / "Corvane");
    EXPECT_EQ(get("static/style.css"), "body{}");
    EXPECT_EQ(text("static/index.html"), "<html lang=\"__LANG__\">");
    EXPECT_FALSE(get("static/missing.css"));
    // The file exists under static, but a name without that prefix is not looked up there.
    EXPECT_FALSE(get("index.html"));
    EXPECT_FALSE(get("engine/page_helper.js"));
    // The same name was empty a moment ago; now that the file exists it is found, so a miss is not
    // remembered either.
    test::write_file(install_ / "Corvane/engine/page_helper.js", "window.__cv = {};");
    EXPECT_EQ(get("engine/page_helper.js"), "window.__cv = {};");
    // Edits show at once.
    test::write_file(install_ / "Corvane/static/style.css", "body{color:red}");
    EXPECT_EQ(get("static/style.css"), "body{color:red}");
}

TEST_F(BundleSources, NamesCannotLeaveTheStaticFolder) {
    fs::create_symlink(install_ / "outside.css", install_ / "Corvane/static/link.css");
    // Each name tries another way out: "..", a second slash that makes the rest absolute, a
    // backslash, a link, or the folder itself. The explicit length 10 keeps the zero byte inside
    // "static/x\0y"; without it the string would end at "static/x" and test nothing special.
    for (const std::string& name : std::vector<std::string>{
             "static/../secret.txt", "static/../../outside.css", "static//etc/passwd",
             "static/a/../../secret.txt", "static/..\\secret.txt", std::string("static/x\0y", 10),
             "static/link.css", "static/", "static", "secret.txt", "../outside.css"}) {
        EXPECT_FALSE(get(name)) << name;
    }
}

TEST_F(BundleSources, TextRefusesBytesThatAreNotUtf8) {
    EXPECT_THROW(text("static/logo.png"), std::runtime_error);
    // The raw bytes are still available through get(), so the throw above comes from the encoding
    // and not from a missing file.
    EXPECT_TRUE(get("static/logo.png"));
}

}  // namespace
}  // namespace corvane::bundle
