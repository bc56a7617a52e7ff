# Run by `cmake --install` (see CMakeLists.txt): writes the systemd user unit of kestrow-pipewire
# for the installed program. KESTROW_PIPEWIRE_UNIT_TEMPLATE is set just before.
#
# ExecStart takes the program as one quoted word: inside the quotes '\' and '"' are escaped with
# a backslash and '%' is doubled (specifiers). The program's own path is not searched for
# variables, so a '$' in it stays as it is.

set(program "${CMAKE_INSTALL_PREFIX}/bin/kestrow-pipewire")
string(REPLACE "\\" "\\\\" program "${program}")
string(REPLACE "\"" "\\\"" program "${program}")
string(REPLACE "%" "%%" program "${program}")
set(KESTROW_PIPEWIRE_EXEC "\"${program}\"")
set(destination "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/lib/systemd/user/kestrow-pipewire.service")
message(STATUS "Installing: ${destination}")
configure_file("${KESTROW_PIPEWIRE_UNIT_TEMPLATE}" "${destination}" @ONLY)
