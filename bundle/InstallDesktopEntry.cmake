# Run by `cmake --install` (see cmake/Bundle.cmake): writes the desktop entry for the installed
# program. KESTROW_BUNDLE_IDENTIFIER and KESTROW_DESKTOP_TEMPLATE are set just before.
#
# Exec takes the program as one quoted argument: inside the quotes '"', '`', '$' and '\' are
# escaped with a backslash, '%' is doubled (field codes), and the value's own backslashes are
# doubled once more by the desktop entry's string rules.

set(program "${CMAKE_INSTALL_PREFIX}/lib/kestrow/Kestrow.app/Contents/MacOS/Kestrow")
string(REPLACE "\\" "\\\\\\\\" program "${program}")
string(REPLACE "\"" "\\\\\"" program "${program}")
string(REPLACE "`" "\\\\`" program "${program}")
string(REPLACE "$" "\\\\$" program "${program}")
string(REPLACE "%" "%%" program "${program}")
set(KESTROW_DESKTOP_EXEC "\"${program}\"")
set(destination "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/share/applications/${KESTROW_BUNDLE_IDENTIFIER}.desktop")
message(STATUS "Installing: ${destination}")
configure_file("${KESTROW_DESKTOP_TEMPLATE}" "${destination}" @ONLY)
