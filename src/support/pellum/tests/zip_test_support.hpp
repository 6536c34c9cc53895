// Archive samples shared by the ZIP tests, and the temporary directories
// they extract into.
#pragma once

#include <filesystem>
#include <string>

#include "ziz_testing/temp_dir.hpp"
#include "ziz_testing/zip_forge.hpp"

namespace zip_test {

using ziz::testing::read_file;
using ziz::testing::TempDir;
using ziz::testing::write_file;

// Bytes that deflate to something but not to nothing.
zip_forge::Bytes pattern(std::size_t size, unsigned seed = 1);

// A directory, a stored file, a deflated file and a last stored file.
zip_forge::Archive sample();

}  // namespace zip_test
