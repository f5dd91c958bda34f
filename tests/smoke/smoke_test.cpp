/*
 * Shows that the generated protobuf types build and link by setting and reading an Error code.
 */
#include <gtest/gtest.h>
#include "quor/v1/common.pb.h"
TEST(Smoke, Builds) { quor::v1::Error e; e.set_code("QUOR_X"); EXPECT_EQ(e.code(), "QUOR_X"); }
