# cmake -DIN=file -DOUT=file.cpp -DNS=namespace -DIDENT=name -P EmbedBinary.cmake
# Writes IN as a byte array; aligned to 4 so SPIR-V words can be read in place.
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" n)
math(EXPR size "${n} / 2")
if(size EQUAL 0)
  message(FATAL_ERROR "${IN} is empty")
endif()
# CMake's regular expressions have no {n}: cut lines of 16 bytes by hand.
set(lines "")
set(at 0)
while(at LESS n)
  string(SUBSTRING "${hex}" ${at} 32 chunk)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," chunk "${chunk}")
  string(APPEND lines "${chunk}\n")
  math(EXPR at "${at} + 32")
endwhile()
file(WRITE ${OUT} "// Generated from ${IN}; do not edit.\n#include <cstddef>\n"
  "namespace ${NS} {\nalignas(4) extern const unsigned char ${IDENT}[] = {\n${lines}};\n"
  "extern const std::size_t ${IDENT}_size = ${size};\n}\n")
