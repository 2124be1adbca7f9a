// Fatal checks inside coroutines, where gtest's ASSERT_* (which return) cannot be used.
#pragma once

#include <gtest/gtest.h>

#define CO_ASSERT_TRUE(condition)            \
  do {                                       \
    if (!(condition)) {                      \
      ADD_FAILURE() << "false: " #condition; \
      co_return;                             \
    }                                        \
  } while (0)

#define CO_ASSERT_EQ(a, b)                \
  do {                                    \
    EXPECT_EQ(a, b);                      \
    if (!((a) == (b))) co_return;         \
  } while (0)
