# cmake -DIN=file -DOUT=file.cpp -DNS=namespace -DIDENT=name -P EmbedBinary.cmake
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" n)
math(EXPR size "${n} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n" bytes "${bytes}")
file(WRITE ${OUT} "// Generated from ${IN}; do not edit.\n#include <cstddef>\n"
  "namespace ${NS} {\nextern const unsigned char ${IDENT}[] = {\n${bytes}\n};\n"
  "extern const std::size_t ${IDENT}_size = ${size};\n}\n")
