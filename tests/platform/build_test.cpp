/*
 * Links to the library's `engine_name` symbol and compares its text.
 */
#include <gtest/gtest.h>
#include <cstring>

namespace tolvex { extern const char* engine_name; }

TEST(Build, EngineLibraryLinks) { EXPECT_STREQ(tolvex::engine_name, "tolvex"); }
