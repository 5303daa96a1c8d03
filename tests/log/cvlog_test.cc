#include "core/log/cvlog.h"

#include <gtest/gtest.h>

TEST(CvlogTables, Placeholder) { EXPECT_STREQ(cvlogCategoryNames[10], "epc"); }
