#include <gtest/gtest.h>
#include "row.hpp"
TEST(Row, Placeholder) { SUCCEED(); }
