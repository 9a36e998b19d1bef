#pragma once

#include "paths.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace corvane::test {

// A temporary install folder with its constants loaded and its database opened.
class StoreTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    const paths::Paths& p() const { return paths::get(); }

    TempDir install_;
};

}  // namespace corvane::test
