# Turns a file into a C++ source that holds its bytes unchanged:
#   cmake -DIN=<file> -DOUT=<file.cpp> -DNAMESPACE=<ns> -DNAME=<symbol> -P embed_file.cmake
# The source defines `const unsigned char NAME[]` (with one extra zero byte so
# that an empty file still gives a valid array) and `const std::size_t
# NAME_size`, the file's length.
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){24})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUT}.tmp"
"// Generated from ${IN}; do not edit.
#include <cstddef>

namespace ${NAMESPACE} {
extern const unsigned char ${NAME}[];
extern const std::size_t ${NAME}_size;
const unsigned char ${NAME}[] = {
${bytes}0x00};
const std::size_t ${NAME}_size = ${size};
}  // namespace ${NAMESPACE}
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
