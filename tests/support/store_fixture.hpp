#pragma once

#include "paths.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace corvane::test {

// A temporary install folder with the program's constants loaded for it.
class InstallTest : public ::testing::Test {
protected:
    void SetUp() override;

    const paths::Paths& p() const { return paths::get(); }

    TempDir install_;
};

// The same, with its database opened.
class StoreTest : public InstallTest {
protected:
    void SetUp() override;
    void TearDown() override;
};

}  // namespace corvane::test
