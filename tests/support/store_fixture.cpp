/*
 * Loads the path constants for a temporary install folder, then opens the database they name and
 * detaches it after each test.
 */
#include "support/store_fixture.hpp"

#include "db/schema.hpp"
#include "db/store.hpp"

namespace corvane::test {

void InstallTest::SetUp() {
    paths::Inputs inputs;
    inputs.base = install_.path();
    paths::load(inputs);
}

void StoreTest::SetUp() {
    InstallTest::SetUp();
    db::open(paths::get().DB_FILE);
}

void StoreTest::TearDown() {
    db::detach();
}

}  // namespace corvane::test
