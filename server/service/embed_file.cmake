# Turns one text file into a header holding it as a character array, so the
# program carries the file's exact bytes and there is one copy to edit.
# cmake -DINPUT=file -DOUTPUT=header -DNAME=identifier -P embed_file.cmake
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
file(WRITE "${OUTPUT}.new"
  "// Made from ${INPUT} at build time; edit that file instead.\n"
  "#pragma once\n#include <cstddef>\n"
  "inline constexpr char ${NAME}[] = {\n  ${bytes}'\\0'};\n"
  "inline constexpr size_t ${NAME}Size = ${size};\n")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
