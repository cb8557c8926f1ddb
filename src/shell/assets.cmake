# Embedding a folder of web files into a program.
#
#   quorvel_embed_assets(NAME DIRECTORY dir [FUNCTION name] [DEPENDS target-or-file ...])
#
# Defines the static library NAME, which holds the asset table of every file below `dir` (served
# path, Brotli-compressed bytes, script hashes) and defines quorvel::shell::embedded_assets(), or
# quorvel::shell::NAME() for FUNCTION name. The table is made again when a file below `dir`
# changes, or one is added or removed. When `dir` is the output of another target, name in DEPENDS
# that target and a file it rewrites each time it fills `dir`. A program links exactly one library
# per function name.
#
#   quorvel_asset_server(NAME ASSETS library)
#
# Defines the executable NAME: the test server that answers the table over loopback HTTP with the
# shell's fallback rules, content types and policy header (see the README).
function(quorvel_embed_assets name)
  cmake_parse_arguments(ARG "" "DIRECTORY;FUNCTION" "DEPENDS" ${ARGN})
  if(NOT ARG_DIRECTORY)
    message(FATAL_ERROR "quorvel_embed_assets(${name}): DIRECTORY is required")
  endif()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${name}_table.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND quorvel-embed-assets ${ARG_DIRECTORY} ${out} ${ARG_FUNCTION}
    COMMAND ${CMAKE_COMMAND} -D DIR=${ARG_DIRECTORY} -D OUT=${out}
            -P ${CMAKE_SOURCE_DIR}/cmake/asset_depfile.cmake
    DEPENDS quorvel-embed-assets ${CMAKE_SOURCE_DIR}/cmake/asset_depfile.cmake ${ARG_DEPENDS}
    BYPRODUCTS ${out}.inputs
    DEPFILE ${out}.d
    COMMENT "Embedding ${ARG_DIRECTORY}"
    VERBATIM)
  add_library(${name} STATIC ${out})
  target_link_libraries(${name} PUBLIC quorvel_shell_assets)
endfunction()

function(quorvel_asset_server name)
  cmake_parse_arguments(ARG "" "ASSETS" "" ${ARGN})
  find_package(Boost 1.81 REQUIRED)
  add_executable(${name} ${QUORVEL_SHELL_DIR}/asset_server_main.cpp)
  target_link_libraries(${name} PRIVATE ${ARG_ASSETS} quorvel_shell_assets quorvel_config
                        Boost::headers Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/src)
endfunction()
