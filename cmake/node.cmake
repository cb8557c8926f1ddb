# QUORVEL_NODE: the Node.js that builds and tests the web interface. scripts/dev.sh installs the
# one pinned in deps/node (package-lock.json) and that one is used whenever it is there; otherwise
# the node on PATH, if it is new enough for the web toolchain.
set(quorvel_pinned_node ${CMAKE_SOURCE_DIR}/deps/node/node_modules/.bin/node)
if(EXISTS ${quorvel_pinned_node})
  set(QUORVEL_NODE ${quorvel_pinned_node})
else()
  find_program(QUORVEL_NODE_ON_PATH node)
  set(QUORVEL_NODE ${QUORVEL_NODE_ON_PATH})
endif()
if(NOT QUORVEL_NODE)
  message(FATAL_ERROR "No Node.js: run scripts/dev.sh setup, which installs the pinned one into deps/node")
endif()
execute_process(COMMAND ${QUORVEL_NODE} --version OUTPUT_VARIABLE quorvel_node_version
                OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE quorvel_node_result)
string(REGEX REPLACE "^v" "" quorvel_node_version "${quorvel_node_version}")
# The web toolchain (Vite) needs 20.19 or later on the 20 line, 22.12 or later after it.
if(NOT quorvel_node_result EQUAL 0
   OR quorvel_node_version VERSION_LESS 20.19
   OR (quorvel_node_version VERSION_GREATER_EQUAL 21 AND quorvel_node_version VERSION_LESS 22.12))
  message(FATAL_ERROR "Node.js ${quorvel_node_version} at ${QUORVEL_NODE} is too old for the web "
                      "toolchain: run scripts/dev.sh setup, which installs the pinned one into deps/node")
endif()
message(STATUS "Node.js ${quorvel_node_version}: ${QUORVEL_NODE}")
