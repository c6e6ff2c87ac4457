/*
 * Checks that a parallel map leaves the last index's result in the last slot.
 */
#include <gtest/gtest.h>
#include "platform/parallel.hpp"
TEST(Smoke, Map) { auto v = tarvolt::par::parallel_map<int>(10, [](std::size_t i) { return int(i); }); EXPECT_EQ(v[9], 9); }
