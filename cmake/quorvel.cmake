# Helpers shared by the module CMakeLists files.
include(GoogleTest)
find_package(PkgConfig REQUIRED)
find_package(GTest REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(tl-expected REQUIRED)
find_package(Threads REQUIRED)

add_compile_options(-Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
if(QUORVEL_WERROR)
  add_compile_options(-Werror)
endif()
if(QUORVEL_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(QUORVEL_SANITIZE STREQUAL "thread")
  # -Wno-tsan: GCC warns that ThreadSanitizer does not model the fences inside Boost.Asio.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  add_link_options(-fsanitize=thread)
elseif(NOT QUORVEL_SANITIZE STREQUAL "")
  message(FATAL_ERROR "QUORVEL_SANITIZE must be empty, 'address' or 'thread'")
endif()

# In a sanitizer build every program starts with the suppressions of cmake/sanitizers/*.supp
# (reports from system libraries that are not built with the sanitizer), however it is run:
# lsan.supp and tsan.supp compiled in, ubsan.supp named by path; files named in LSAN_OPTIONS or
# TSAN_OPTIONS still apply on top of them.
if(QUORVEL_SANITIZE)
  set(quorvel_supp_dir ${CMAKE_CURRENT_LIST_DIR}/sanitizers)
  file(READ ${quorvel_supp_dir}/lsan.supp QUORVEL_LSAN_SUPPRESSIONS)
  file(READ ${quorvel_supp_dir}/tsan.supp QUORVEL_TSAN_SUPPRESSIONS)
  set(QUORVEL_UBSAN_SUPPRESSIONS_FILE ${quorvel_supp_dir}/ubsan.supp)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
               ${quorvel_supp_dir}/lsan.supp ${quorvel_supp_dir}/tsan.supp)
  configure_file(${quorvel_supp_dir}/default_suppressions.cpp.in
                 ${CMAKE_BINARY_DIR}/sanitizer_default_suppressions.cpp @ONLY)
  add_library(quorvel_sanitizer_suppressions OBJECT
              ${CMAKE_BINARY_DIR}/sanitizer_default_suppressions.cpp)
  link_libraries($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:quorvel_sanitizer_suppressions>)
endif()

# quorvel_module(NAME SOURCES a.cpp ... [DEPS target ...])
# Defines the static library quorvel_NAME; headers are included as "NAME/file.hpp".
function(quorvel_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(ARG_SOURCES)
    add_library(quorvel_${name} STATIC ${ARG_SOURCES})
    target_include_directories(quorvel_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(quorvel_${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(quorvel_${name} INTERFACE)
    target_include_directories(quorvel_${name} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(quorvel_${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# quorvel_tests(NAME SOURCES a_test.cpp ... [DEPS target ...] [LABELS l ...] [TIMEOUT s])
# One GoogleTest binary per module, labelled with the module name.
function(quorvel_tests name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${name}_tests ${ARG_SOURCES})
  target_link_libraries(${name}_tests PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name}_tests
    PROPERTIES LABELS "${name};${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT}
    DISCOVERY_TIMEOUT 60)
endfunction()
