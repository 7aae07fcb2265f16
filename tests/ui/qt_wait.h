#pragma once

// Waiting for the event loop inside GoogleTest. QTest's QTRY_* macros report through QTest's own
// log and merely return from the test body when they time out, so a gtest test using them would
// pass on a timeout. These wait the same way and then assert through gtest.

#include <QTest>

#include <gtest/gtest.h>

#define VL_TRY_VERIFY_WITH_TIMEOUT(expr, timeout_ms)                                            \
  ASSERT_TRUE(QTest::qWaitFor([&]() -> bool { return static_cast<bool>(expr); }, (timeout_ms))) \
      << "timed out waiting for: " #expr
#define VL_TRY_VERIFY(expr) VL_TRY_VERIFY_WITH_TIMEOUT(expr, 5000)

#define VL_TRY_COMPARE_WITH_TIMEOUT(actual, expected, timeout_ms)                          \
  do {                                                                                     \
    (void)QTest::qWaitFor([&]() -> bool { return (actual) == (expected); }, (timeout_ms)); \
    ASSERT_EQ((actual), (expected)) << "timed out waiting for: " #actual;                  \
  } while (0)
#define VL_TRY_COMPARE(actual, expected) VL_TRY_COMPARE_WITH_TIMEOUT(actual, expected, 5000)
