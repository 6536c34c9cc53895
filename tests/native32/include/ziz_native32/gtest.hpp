// GoogleTest glue: skip a test where 32-bit code cannot run.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "ziz_native32/runner.hpp"

#define ZIZ_NATIVE32_REQUIRE()                                          \
  do {                                                                  \
    std::string ziz_native32_why_;                                      \
    if (!::ziz::native32::available(&ziz_native32_why_))               \
      GTEST_SKIP() << ziz_native32_why_;                                \
  } while (0)
