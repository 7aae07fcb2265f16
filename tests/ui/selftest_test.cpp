/*
 * Checks the self-test's list of groups and the runner that walks through them, printing one line
 * for each group and returning the number of failures.
 */
#include "ui/selftest.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace velmora::ui;

TEST(SelfTest, GroupsAreTheTenInOrder) {
  const auto groups = selftest_groups();
  ASSERT_EQ(groups.size(), 10u);
  EXPECT_EQ(groups.front().name, "shell ui");
  EXPECT_EQ(groups[6].name, "zerodha + shoonya");
  EXPECT_EQ(groups.back().name, "pintrel screens");
}

TEST(SelfTest, EachFailureIsReportedAndCountedWithoutStoppingTheWalk) {
  std::ostringstream out;
  // Two of the four groups throw, one before the last group, so the final OK line proves that the
  // walk went on. The exception's class is printed without its namespace.
  const int failures = run_groups({{"one", [] {}},
                                   {"two", [] { throw ComponentMissing("the hub is not part of this build"); }},
                                   {"three", [] { throw std::runtime_error("boom"); }},
                                   {"four", [] {}}},
                                  out);
  EXPECT_EQ(failures, 2);
  EXPECT_EQ(out.str(),
            "  OK    one\n"
            "  FAIL  two: ComponentMissing: the hub is not part of this build\n"
            "  FAIL  three: runtime_error: boom\n"
            "  OK    four\n");
}
