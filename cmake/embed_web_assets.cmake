# Writes OUT, a C++ table of every file under DIST (the front panel's
# web/dist/): its path there and its bytes. Run by the build
# (sim/app/CMakeLists.txt) whenever a file there changes:
#   cmake -DDIST=web/dist -DOUT=web_assets_table.cpp -P embed_web_assets.cmake
# Names are paths of letters, digits and ._-/ only; a hidden file or any
# other name is left out (said at build time).
if(EXISTS "${DIST}")
  file(GLOB_RECURSE files RELATIVE "${DIST}" "${DIST}/*")
else()
  set(files "")
endif()
list(SORT files)
set(arrays "")
set(rows "")
set(index 0)
foreach(name IN LISTS files)
  if(NOT name MATCHES "^[A-Za-z0-9_-][A-Za-z0-9._/-]*$" OR name MATCHES "(^|/)\\.")
    message(STATUS "web/dist: ${name} is not embedded (a name of letters, digits and ._-/ only)")
    continue()
  endif()
  file(READ "${DIST}/${name}" hex HEX)
  string(LENGTH "${hex}" length)
  math(EXPR size "${length} / 2")
  if(size EQUAL 0)
    set(bytes "0")
  else()
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  endif()
  string(APPEND arrays "const unsigned char kFile${index}[] = {${bytes}};\n")
  string(APPEND rows "    {\"${name}\", kFile${index}, ${size}},\n")
  math(EXPR index "${index} + 1")
endforeach()
if(index EQUAL 0)
  set(rows "    {\"\", nullptr, 0},\n")
endif()
set(text "// Written by cmake/embed_web_assets.cmake from web/dist/; not to be edited.
#include <cstddef>

struct WebAssetFile {
  const char* name;
  const unsigned char* data;
  std::size_t size;
};

namespace {
${arrays}}  // namespace

extern const WebAssetFile kWebAssetFiles[];
extern const std::size_t kWebAssetFileCount;
const WebAssetFile kWebAssetFiles[] = {
${rows}};
const std::size_t kWebAssetFileCount = ${index};
")
file(WRITE "${OUT}" "${text}")
