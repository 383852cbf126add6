// Not a test of its own: gtest_guard_test runs it to see how a test program
// ends when a suite's set-up fails or skips.

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

class SetUpFails : public ::testing::Test {
protected:
    static void SetUpTestSuite() { throw std::runtime_error("the helper did not start"); }
};

TEST_F(SetUpFails, First) {}
TEST_F(SetUpFails, Second) {}

class SetUpSkips : public ::testing::Test {
protected:
    static void SetUpTestSuite() { GTEST_SKIP() << "this machine cannot run it"; }
};

TEST_F(SetUpSkips, Only) {}

TEST(Plain, Passes) {}

}  // namespace
