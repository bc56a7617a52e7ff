# The install folders, from GNUInstallDirs, with one choice of our own: on Debian the libraries go
# to the multiarch folder, lib/<triplet>, under every prefix.
#
# GNUInstallDirs gives lib/<triplet> only to a build configured for the prefix /usr, and plain lib
# to any other. But the packages are made from the build as it is configured, whatever its prefix
# (/usr/local unless told), and installed under /usr (CPACK_PACKAGING_INSTALL_PREFIX): their
# library, CMake package and pkg-config file must be in /usr/lib/<triplet>, as Debian's policy for
# shared libraries asks. Under /usr/local or a prefix of one's own the same folder works just as
# well: Debian's dynamic linker, pkg-config and find_package all search
# <prefix>/lib/<triplet> (/etc/ld.so.conf.d/<triplet>.conf holds /usr/local/lib/<triplet>).
#
# The choice is made once per build tree, at its first configure with this rule, over a
# CMAKE_INSTALL_LIBDIR that is absent or GNUInstallDirs' plain lib (a tree configured before the
# rule existed has that in its cache); after that the cache's value is the builder's to change.
if(NOT KESTROW_LIBDIR_CHOSEN AND CMAKE_LIBRARY_ARCHITECTURE AND NOT CMAKE_CROSSCOMPILING
        AND CMAKE_SYSTEM_NAME STREQUAL "Linux" AND EXISTS /etc/debian_version
        AND (NOT DEFINED CACHE{CMAKE_INSTALL_LIBDIR} OR "$CACHE{CMAKE_INSTALL_LIBDIR}" STREQUAL "lib"))
    set(CMAKE_INSTALL_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE} CACHE PATH
        "Object code libraries (lib/${CMAKE_LIBRARY_ARCHITECTURE}, Debian's multiarch folder, under every prefix)" FORCE)
endif()
set(KESTROW_LIBDIR_CHOSEN ON CACHE INTERNAL "CMAKE_INSTALL_LIBDIR was chosen by cmake/InstallDirs.cmake")
include(GNUInstallDirs)
