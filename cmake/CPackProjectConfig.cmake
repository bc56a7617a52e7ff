# Read by cpack before it makes any package (CPACK_PROJECT_CONFIG_FILE, cmake/Packaging.cmake):
# it refuses to package a build that is not the one the packages are made from, a Release build
# with Debian's hardening flags. The -dev package's CMake package is named after the build type
# (KestrowKitTargets-<type>.cmake) and must say Release; and the programs must be hardened.
set(build_type "${CPACK_KESTROW_BUILD_TYPE}")
if(CPACK_BUILD_CONFIG)
    set(build_type "${CPACK_BUILD_CONFIG}")
endif()
if(NOT build_type STREQUAL "Release")
    message(FATAL_ERROR "The Debian packages are made from a Release build, not from this one "
        "(${build_type}): configure one with -DCMAKE_BUILD_TYPE=Release and run cpack there.")
endif()
if(NOT CPACK_KESTROW_HARDENED)
    message(FATAL_ERROR "The Debian packages are made from a build with the hardening flags of "
        "dpkg-buildflags, and this one has none (KESTROW_DPKG_BUILDFLAGS off, a sanitizer, or no "
        "dpkg-buildflags).")
endif()
