# Debian's hardening flags, as dpkg-buildflags gives them to every package build of the
# distribution (DEB_BUILD_MAINT_OPTIONS=hardening=+all): _FORTIFY_SOURCE, the strong stack
# protector, format-string errors, and read-only relocations bound at load time (relro, now). The
# packages are made from a build with them, and the tests run the same hardened code.
#
# They are read once, at configure time, and added to every target of the tree. The build type
# keeps choosing optimisation and debug information: dpkg-buildflags' own -O2 and -g are left out.
# Its -ffile-prefix-map (the source folder as "." in debug information and __FILE__, for
# reproducible packages) is kept for a Release build, the one that is packaged, and left out of
# the others, whose debug information keeps absolute paths for a debugger started anywhere.
# dpkg-buildflags' builder settings (DEB_CXXFLAGS_APPEND, /etc/dpkg/buildflags.conf, ...) apply.
#
# Not applied:
#  - with a sanitizer (KESTROW_ASAN, KESTROW_TSAN) or the fuzzers, whose run-time libraries
#    replace the checked functions that _FORTIFY_SOURCE calls, and whose trees are never packaged;
#  - to a Debug build: _FORTIFY_SOURCE needs optimisation, and glibc warns without it;
#  - where dpkg-buildflags is missing (not a Debian system).
option(KESTROW_DPKG_BUILDFLAGS "Build with the hardening flags of dpkg-buildflags (hardening=+all)" ON)

set(KESTROW_HARDENED OFF)
if(KESTROW_DPKG_BUILDFLAGS)
    find_program(KESTROW_DPKG_BUILDFLAGS_PROGRAM dpkg-buildflags)
    if(KESTROW_ASAN OR KESTROW_TSAN OR KESTROW_FUZZERS)
        message(STATUS "Hardening flags: not with a sanitizer")
    elseif(CMAKE_BUILD_TYPE STREQUAL "Debug")
        message(STATUS "Hardening flags: not in a Debug build")
    elseif(NOT KESTROW_DPKG_BUILDFLAGS_PROGRAM)
        message(STATUS "Hardening flags: dpkg-buildflags not found")
    else()
        set(KESTROW_HARDENED ON)
    endif()
endif()

if(KESTROW_HARDENED)
    # Every flag set at once (one "<set>=<flags>" line each), in one run of dpkg-buildflags rather
    # than one per set. Run in the source folder, so that its -ffile-prefix-map maps the sources to ".".
    execute_process(COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
            ${KESTROW_DPKG_BUILDFLAGS_PROGRAM} --dump
        WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
        OUTPUT_VARIABLE dpkg_buildflags
        COMMAND_ERROR_IS_FATAL ANY)
    # kestrow_dpkg_buildflags(<variable> <flag set>): the flags of one set, as a list.
    function(kestrow_dpkg_buildflags out set)
        string(REPLACE "\n" ";" lines "${dpkg_buildflags}")
        list(FILTER lines INCLUDE REGEX "^${set}=")
        string(REGEX REPLACE "^${set}=" "" flags "${lines}")
        separate_arguments(flags UNIX_COMMAND "${flags}")
        list(FILTER flags EXCLUDE REGEX "^-(O|g).*")
        if(NOT CMAKE_BUILD_TYPE STREQUAL "Release")
            list(FILTER flags EXCLUDE REGEX "^-f(file|debug|macro)-prefix-map=")
        endif()
        set(${out} ${flags} PARENT_SCOPE)
    endfunction()
    kestrow_dpkg_buildflags(cppflags CPPFLAGS)
    kestrow_dpkg_buildflags(cflags CFLAGS)
    kestrow_dpkg_buildflags(cxxflags CXXFLAGS)
    kestrow_dpkg_buildflags(ldflags LDFLAGS)
    list(TRANSFORM cflags REPLACE "(.+)" "$<$<COMPILE_LANGUAGE:C>:\\1>" OUTPUT_VARIABLE c_options)
    list(TRANSFORM cxxflags REPLACE "(.+)" "$<$<COMPILE_LANGUAGE:CXX>:\\1>" OUTPUT_VARIABLE cxx_options)
    add_compile_options(${cppflags} ${c_options} ${cxx_options})
    add_link_options(${ldflags})
    list(JOIN cppflags " " cppflags)
    list(JOIN cxxflags " " cxxflags)
    list(JOIN ldflags " " ldflags)
    message(STATUS "Hardening flags: ${cppflags} ${cxxflags}; linker: ${ldflags}")
endif()
