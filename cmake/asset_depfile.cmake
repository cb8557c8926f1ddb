# cmake -D DIR=folder -D OUT=table.cpp -P asset_depfile.cmake
# Writes OUT.d, the depfile of an embedded asset table: every file and folder below DIR, so that
# the table is made again when a file changes or one is added or removed, and not otherwise.
file(GLOB_RECURSE entries LIST_DIRECTORIES true "${DIR}/*")
list(SORT entries)
string(REPLACE " " "\\ " line "${OUT}:")
foreach(entry IN ITEMS "${DIR}" LISTS entries)
  string(REPLACE " " "\\ " entry "${entry}")
  string(APPEND line " \\\n  ${entry}")
endforeach()
file(WRITE "${OUT}.d" "${line}\n")
