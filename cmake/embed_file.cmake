# Turns a data file into a C++ byte array so the program carries it byte for byte.
file(READ ${IN} content HEX)
string(LENGTH "${content}" hex_len)
math(EXPR size "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${content}")
file(WRITE ${OUT} "#include <cstddef>\n#include <cstdint>\n"
  "extern const std::uint8_t pktveil_default_rules_bytes[] = {${bytes} 0x00};\n"
  "extern const std::size_t pktveil_default_rules_size = ${size};\n")
