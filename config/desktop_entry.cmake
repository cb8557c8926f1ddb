# Writes the desktop entry at install time (included by the install step with QUORVEL_ENTRY_TEMPLATE,
# QUORVEL_ENTRY and QUORVEL_PROGRAM set): Exec names the program by its absolute path under the
# prefix given then.
#
# The path is one quoted argument of Exec: inside the quotes ", `, $ and \ take a backslash, and a
# literal % is written %%, else a prefix such as "~/a b%c" would read as the field code %c. The
# entry's string escapes come last: each backslash is doubled again, and a newline is \n.
set(exec "${QUORVEL_PROGRAM}")
string(REPLACE "\\" "\\\\" exec "${exec}")
string(REPLACE "\"" "\\\"" exec "${exec}")
string(REPLACE "`" "\\`" exec "${exec}")
string(REPLACE "$" "\\$" exec "${exec}")
string(REPLACE "%" "%%" exec "${exec}")
string(REPLACE "\\" "\\\\" exec "${exec}")
string(REPLACE "\n" "\\n" exec "${exec}")
set(QUORVEL_EXEC "\"${exec}\"")
configure_file("${QUORVEL_ENTRY_TEMPLATE}" "${QUORVEL_ENTRY}" @ONLY)
