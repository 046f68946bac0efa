// The demo server's example action.
#include <gtest/gtest.h>

#include "increment_a.h"

TEST(IncrementA, PrintsItsLineEachCallAndCounts) {
    // A is a global that IncrementA changes, so it is zeroed here to make three calls end at 3.
    A = 0;
    testing::internal::CaptureStdout();
    IncrementA();
    IncrementA();
    IncrementA();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "IncrementA() called\nIncrementA() called\nIncrementA() called\n");
    EXPECT_EQ(A, 3);
}
