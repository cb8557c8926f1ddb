cmake_minimum_required(VERSION 3.25)
# Writes OUT, a C++ source holding the PEM text of every root certificate in DIR (sorted by
# file name) except those named in EXCLUDE. Runs at build time: the roots are never read at
# run time.
file(GLOB root_files "${DIR}/*.crt")
list(SORT root_files)
set(pem "")
set(count 0)
foreach(root_file IN LISTS root_files)
  get_filename_component(root_name "${root_file}" NAME)
  if(root_name IN_LIST EXCLUDE)
    continue()
  endif()
  file(READ "${root_file}" text)
  string(APPEND pem "${text}")
  math(EXPR count "${count} + 1")
endforeach()
if(count EQUAL 0)
  message(FATAL_ERROR "no root certificates found in ${DIR}")
endif()
file(WRITE "${OUT}.tmp"
  "// Generated at build time from ${DIR}; do not edit.\n"
  "#include <cstddef>\n#include <string_view>\n"
  "namespace quorvel::net {\n"
  "extern const std::size_t kBuiltinRootCount = ${count};\n"
  "extern const std::string_view kBuiltinRootsPem = R\"pem(${pem})pem\";\n"
  "}\n")
file(RENAME "${OUT}.tmp" "${OUT}")
