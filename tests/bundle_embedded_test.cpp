// The packaged build carries the interface files compressed inside itself.
#include "bundle.hpp"

#include "embedded_bundle.hpp"
#include "paths.hpp"
#include "support/store_fixture.hpp"

#include <gtest/gtest.h>
#include <boost/regex.hpp>

namespace corvane::bundle {
namespace {

// The files in the source tree, against which the embedded copies are compared.
const std::string kSourceStatic = CORVANE_SOURCE_ROOT "/Corvane/static/";

class BundleEmbedded : public test::InstallTest {};

TEST_F(BundleEmbedded, CarriesTheInterfaceFilesExactly) {
    EXPECT_TRUE(available());
    // STAMP() is dereferenced next, so an empty one has to end the test here.
    ASSERT_TRUE(STAMP());
    EXPECT_TRUE(boost::regex_match(*STAMP(), boost::regex("[0-9a-f]{10}"))) << *STAMP();
    // Every listed file, in the folders of the page's modules too, and nothing else.
    EXPECT_EQ(embedded_bundle::table()->files.size(), interface_files().size());
    // Equal counts together with a successful lookup of every listed name leave no room for an
    // extra file in the table.
    for (const auto name : interface_files()) {
        EXPECT_EQ(get("static/" + std::string(name)),
                  test::read_file(kSourceStatic + std::string(name)))
            << name;
    }
    EXPECT_TRUE(get("static/lib/api.js"));
    const auto page = text("static/index.html");
    ASSERT_TRUE(page);
    // The page comes back with its placeholders still unfilled; replacing them is left to whoever
    // asks for the text.
    EXPECT_NE(page->find("__VER__"), std::string::npos);
    EXPECT_NE(page->find("__LANG__"), std::string::npos);
}

TEST_F(BundleEmbedded, NamesOutsideTheTableAreNeverReadFromDisk) {
    // These files really exist under the install folder, so an empty answer below shows that the
    // disk was not consulted.
    test::write_file(install_ / "Corvane/static/extra.css", "on disk");
    test::write_file(install_ / "Corvane/engine/page_helper.js", "on disk");
    test::write_file(install_ / "index.html", "on disk");
    // The last two names would lead to a listed file if they were normalised first. The lookup
    // takes names exactly as given, so they find nothing.
    for (const char* name : {"index.html", "static/extra.css", "engine/page_helper.js",
                             "static/../static/index.html", "/static/index.html"}) {
        EXPECT_FALSE(get(name)) << name;
    }
}

TEST_F(BundleEmbedded, TextOfAnImageFails) {
    // A PNG starts with byte 0x89, which cannot begin a UTF-8 character.
    EXPECT_THROW(text("static/logo.png"), std::runtime_error);
}

}  // namespace
}  // namespace corvane::bundle
