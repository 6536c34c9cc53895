/*
 * Builds repeatable archive contents for tests: the sample's deflated entry takes its bytes from
 * the generator, where equal size and seed give equal data.
 */
#include "zip_test_support.hpp"

namespace zip_test {

zip_forge::Bytes pattern(std::size_t size, unsigned seed) {
  zip_forge::Bytes out(size);
  unsigned x = seed;
  for (std::size_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    // Roughly one byte in seven is pseudo-random, the others cycle through 'a' to 'm' by position.
    out[i] = (x >> 16) % 7 == 0 ? (unsigned char)(x >> 8) : (unsigned char)('a' + i % 13);
  }
  return out;
}

zip_forge::Archive sample() {
  zip_forge::Archive a;
  a.entries.push_back({.name = "dir/"});
  a.entries.push_back({.name = "dir/a.txt", .data = zip_forge::bytes("hello")});
  a.entries.push_back({.name = "b.bin", .data = pattern(5000), .method = 8});
  a.entries.push_back({.name = "last.txt", .data = zip_forge::bytes("the end")});
  return a;
}

}  // namespace zip_test
