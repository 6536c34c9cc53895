// A death test's child starts afresh: a forked one would share the engine's
// code memory with its parent.
#include <gtest/gtest.h>

namespace {

int threadsafe_death_tests() {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  return 1;
}
[[maybe_unused]] const int g_style = threadsafe_death_tests();

}  // namespace
