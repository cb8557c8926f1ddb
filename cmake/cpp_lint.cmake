# cmake -D BUILD=dir -D SOURCE=dir -D CPPCHECK=exe -D SUPPRESSIONS=file [-D JOBS=n] -P cpp_lint.cmake
# The lint of the C++ build: cppcheck over the project's own sources (the translation units of
# BUILD's compile_commands.json that lie in SOURCE and not in BUILD, so no generated file), with
# the compile flags of that build. Fails on any error or warning.
if(NOT JOBS)
  set(JOBS 4)
endif()
file(READ ${BUILD}/compile_commands.json db)
string(JSON count LENGTH "${db}")
math(EXPR last "${count} - 1")
set(own "")
set(files 0)
foreach(i RANGE ${last})
  string(JSON file GET "${db}" ${i} file)
  cmake_path(IS_PREFIX BUILD "${file}" NORMALIZE in_build)
  cmake_path(IS_PREFIX SOURCE "${file}" NORMALIZE in_source)
  if(in_source AND NOT in_build)
    string(JSON entry GET "${db}" ${i})
    if(files)
      string(APPEND own ",\n")
    endif()
    string(APPEND own "${entry}")
    math(EXPR files "${files} + 1")
  endif()
endforeach()
set(work ${BUILD}/lint)
file(MAKE_DIRECTORY ${work}/cppcheck)
file(WRITE ${work}/compile_commands.json "[\n${own}\n]\n")

execute_process(
  COMMAND ${CPPCHECK} --project=${work}/compile_commands.json --cppcheck-build-dir=${work}/cppcheck
          -j ${JOBS} --enable=warning,portability --library=gnu --library=googletest
          --suppress=missingIncludeSystem --suppressions-list=${SUPPRESSIONS} --inline-suppr
          --quiet --error-exitcode=1
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cppcheck: errors or warnings in the project's sources (above)")
endif()
message("cppcheck: no error and no warning in ${files} translation units")
