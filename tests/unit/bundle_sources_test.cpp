// A build without embedded files reads them from the source folders on every call.
#include "bundle.hpp"

#include "paths.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace corvane::bundle {
namespace {

namespace fs = std::filesystem;

class BundleSources : public ::testing::Test {
protected:
    // The paths are loaded before any file exists, which works because the sources are read at
    // each call and not at load time.
    void SetUp() override {
        paths::Inputs inputs;
        inputs.base = root_.path();
        paths::load(inputs);
        test::write_file(root_ / "Corvane/static/style.css", "body{}");
        test::write_file(root_ / "Corvane/static/index.html", "<html lang=\"__LANG__\">");
        // The byte \xff can never occur in UTF-8, so this file can be served as bytes but not as
        // text.
        test::write_file(root_ / "Corvane/static/logo.png", "\x89PNG\r\n\x1a\n\xff\xfe");
        test::write_file(root_ / "Corvane/secret.txt", "outside static");
        test::write_file(root_ / "outside.css", "outside");
    }
    test::TempDir root_;
};

TEST_F(BundleSources, ReadsFilesBesideTheComponent) {
    EXPECT_FALSE(available());
    EXPECT_FALSE(STAMP());
    EXPECT_EQ(HERE(), root_.path() / "Corvane");
    EXPECT_EQ(get("static/style.css"), "body{}");
    EXPECT_EQ(text("static/index.html"), "<html lang=\"__LANG__\">");
    EXPECT_FALSE(get("static/missing.css"));
    // Names count from the component folder: index.html exists under static, yet without that
    // prefix it is not found.
    EXPECT_FALSE(get("index.html"));
    EXPECT_FALSE(get("engine/page_helper.js"));
    test::write_file(root_ / "Corvane/engine/page_helper.js", "window.__cv = {};");
    EXPECT_EQ(get("engine/page_helper.js"), "window.__cv = {};");
    // Edits show at once.
    test::write_file(root_ / "Corvane/static/style.css", "body{color:red}");
    EXPECT_EQ(get("static/style.css"), "body{color:red}");
}

TEST_F(BundleSources, NamesCannotLeaveTheStaticFolder) {
    // The name of this link stays inside static, so only following it to its target shows that it
    // leads outside.
    fs::create_symlink(root_ / "outside.css", root_ / "Corvane/static/link.css");
    // The explicit length 10 keeps the zero byte and the y after it; built from a plain literal,
    // the string would end at "static/x".
    for (const std::string& name : std::vector<std::string>{
             "static/../secret.txt", "static/../../outside.css", "static//etc/passwd",
             "static/a/../../secret.txt", "static/..\\secret.txt", std::string("static/x\0y", 10),
             "static/link.css", "static/", "static", "secret.txt", "../outside.css"}) {
        EXPECT_FALSE(get(name)) << name;
    }
}

TEST_F(BundleSources, TextRefusesBytesThatAreNotUtf8) {
    EXPECT_THROW(text("static/logo.png"), std::runtime_error);
    // The same file is still readable through get, so the refusal belongs to text alone.
    EXPECT_TRUE(get("static/logo.png"));
}

}  // namespace
}  // namespace corvane::bundle
