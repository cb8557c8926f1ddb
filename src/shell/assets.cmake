# Embedding a folder of web files into a program.
#
#   quorvel_embed_assets(NAME DIRECTORY dir [FUNCTION name] [DEPENDS target])
#
# Defines the static library NAME, which holds the asset table of every file below `dir` (served
# path, Brotli-compressed bytes, script hashes) and defines quorvel::shell::embedded_assets(), or
# quorvel::shell::NAME() for FUNCTION name. The folder is read again on every build, so `dir` may
# be the output of another target: name that target in DEPENDS. A program links exactly one
# library per function name.
#
#   quorvel_asset_server(NAME ASSETS library)
#
# Defines the executable NAME: the test server that answers the table over loopback HTTP with the
# shell's fallback rules, content types and policy header (see the README).
function(quorvel_embed_assets name)
  cmake_parse_arguments(ARG "" "DIRECTORY;DEPENDS;FUNCTION" "" ${ARGN})
  if(NOT ARG_DIRECTORY)
    message(FATAL_ERROR "quorvel_embed_assets(${name}): DIRECTORY is required")
  endif()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${name}_table.cpp)
  add_custom_target(${name}_generate
    COMMAND quorvel-embed-assets ${ARG_DIRECTORY} ${out} ${ARG_FUNCTION}
    BYPRODUCTS ${out} ${out}.inputs
    COMMENT "Embedding ${ARG_DIRECTORY}"
    VERBATIM)
  if(ARG_DEPENDS)
    add_dependencies(${name}_generate ${ARG_DEPENDS})
  endif()
  add_library(${name} STATIC ${out})
  add_dependencies(${name} ${name}_generate)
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
