// Linked into every test program. When a suite's SetUpTestSuite fails,
// googletest marks each of its tests skipped, and ctest (which takes
// "[  SKIPPED ]" in a test's output as a skip, whatever its exit status)
// would count a suite that never ran as passing. The program stops instead,
// before the first such test prints its skip: the run fails, and the set-up's
// failure is the last thing in its output.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace {

class SuiteSetUpGuard : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo &) override {
        const ::testing::TestSuite *suite = ::testing::UnitTest::GetInstance()->current_test_suite();
        if (suite != nullptr && suite->ad_hoc_test_result().Failed()) {
            std::fflush(stdout);
            std::fprintf(stderr, "\n%s: the suite's set-up failed (above); its tests cannot run\n", suite->name());
            std::fflush(stderr);
            std::_Exit(1);
        }
    }
};

struct Registration {
    Registration() { ::testing::UnitTest::GetInstance()->listeners().Append(new SuiteSetUpGuard); }
} registration;

}  // namespace
