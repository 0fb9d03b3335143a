# Compiles the page's files into one C++ source:
#   cmake "-DFILES=<a;b;...>" -DBASE=<folder> -DOUT=<file.cpp> -P embed_assets.cmake
# Each file becomes a byte array (plus one zero byte, so an empty file still
# gives a valid array) and an entry {name, bytes, size} of kEmbeddedAssets,
# in the order given; the name is the file's path relative to BASE.
set(decls "")
set(entries "")
set(i 0)
foreach(f IN LISTS FILES)
  file(RELATIVE_PATH name "${BASE}" "${f}")
  file(READ "${f}" hex HEX)
  string(LENGTH "${hex}" hex_len)
  math(EXPR size "${hex_len} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){24})" "\\1\n" bytes "${bytes}")
  string(APPEND decls "const unsigned char kData${i}[] = {\n${bytes}0x00};\n")
  string(APPEND entries "    {\"${name}\", kData${i}, ${size}},\n")
  math(EXPR i "${i} + 1")
endforeach()
file(WRITE "${OUT}.tmp"
"// Generated from src/ui/assets; do not edit.
#include \"ui/assets.h\"

namespace verimo::ui::internal {
namespace {
${decls}}  // namespace

const EmbeddedFile kEmbeddedAssets[] = {
${entries}    {nullptr, nullptr, 0},
};
}  // namespace verimo::ui::internal
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
