# Debian packages, made by CPack from the install components:
#
#   kestrow               "Kestrow"            the bundle, the Kestrow link on the PATH, the tools,
#                                              their manual pages, the user units, desktop entry,
#                                              icon, metainfo, the system trust anchor
#   libkestrowkit<so>     "KestrowKitRuntime"  libKestrowKit.so.<major.minor>, named after that
#                                              SONAME (libkestrowkit0.1), as Debian names libraries
#   libkestrowkit-dev     "KestrowKit"         headers, libKestrowKit.so, CMake package, pkg-config,
#                                              kestrow-codesign and the signing function
#   gstreamer1.0-kestrow  "GStreamerPlugin"    libgstkestrow.so in GStreamer's plugin folder
#
#   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
#   cmake --build build/release && (cd build/release && cpack)   ->  build/release/packages/*.deb
#
# Packages are made from a Release build with Debian's hardening flags (cmake/BuildFlags.cmake)
# only: CPack refuses any other (cmake/CPackProjectConfig.cmake), since the -dev package's CMake
# package names the build type it was made with (KestrowKitTargets-release.cmake) and the programs
# would otherwise go out unhardened. Libraries go to /usr/lib/<triplet> whatever the build's
# prefix (cmake/InstallDirs.cmake).
#
# The version is the project's, the Debian revision the bundle's build number. Programs are
# stripped, and the signed ones signed again after it (kestrow_install_strip_and_sign). The
# libraries' dependencies come from dpkg-shlibdeps. packaging/NOTES.md says what lintian still
# reports and why.

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kestrow)
set(CPACK_PACKAGE_VENDOR "Kestrow")
set(CPACK_PACKAGE_CONTACT "Kestrow maintainers <maintainers@kestrow.example.org>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL Kestrow KestrowKitRuntime KestrowKit GStreamerPlugin)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${KESTROW_BUNDLE_VERSION})
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://kestrow.example.org/")
# dpkg-shlibdeps finds libKestrowKit in the package being built.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/kit/package)
# What cmake/CPackProjectConfig.cmake checks (the variables reach cpack through CPackConfig.cmake).
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/CPackProjectConfig.cmake)
set(CPACK_KESTROW_BUILD_TYPE "${CMAKE_BUILD_TYPE}")
set(CPACK_KESTROW_HARDENED ${KESTROW_HARDENED})

set(CPACK_DEBIAN_KESTROW_PACKAGE_NAME kestrow)
set(CPACK_DEBIAN_KESTROW_PACKAGE_SECTION graphics)
# The app registers the service with the user's systemd.
set(CPACK_DEBIAN_KESTROW_PACKAGE_RECOMMENDS "systemd")
set(CPACK_COMPONENT_KESTROW_DESCRIPTION "frame sharing for sandboxed applications
Kestrow lets sandboxed applications share GPU frames with other applications.
This package holds the host app, the per-user KestrowService it starts on
demand, the frame-sharing command-line tools and the trust anchor of the
identity that signed them.")

# The runtime package is named after the library's SONAME (libKestrowKit.so.0.1: libkestrowkit0.1,
# with a '-' before the version when the name ends in a digit), so that the packages of two SONAMEs
# can be installed side by side. It takes the place of the package of the same library that was
# named libkestrowkit: both hold libKestrowKit.so.0.1, in other folders, and the dynamic linker
# would take either.
get_target_property(kit_name KestrowKit_shared OUTPUT_NAME)
get_target_property(kit_soversion KestrowKit_shared SOVERSION)
string(TOLOWER "lib${kit_name}" KESTROW_KIT_RUNTIME_PACKAGE)
if(KESTROW_KIT_RUNTIME_PACKAGE MATCHES "[0-9]$")
    string(APPEND KESTROW_KIT_RUNTIME_PACKAGE "-")
endif()
string(APPEND KESTROW_KIT_RUNTIME_PACKAGE ${kit_soversion})
set(CPACK_DEBIAN_KESTROWKITRUNTIME_PACKAGE_NAME ${KESTROW_KIT_RUNTIME_PACKAGE})
set(CPACK_DEBIAN_KESTROWKITRUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_KESTROWKITRUNTIME_PACKAGE_CONFLICTS libkestrowkit)
set(CPACK_DEBIAN_KESTROWKITRUNTIME_PACKAGE_REPLACES libkestrowkit)
# Its shlibs file, so that programs built against it depend on it, and the ldconfig trigger, written
# here: CPack's own would run ldconfig from maintainer scripts, which Debian no longer does.
configure_file(${PROJECT_SOURCE_DIR}/packaging/shlibs.in ${CMAKE_BINARY_DIR}/packaging/control/shlibs @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/triggers ${CMAKE_BINARY_DIR}/packaging/control/triggers COPYONLY)
# A postinst and postrm that do nothing keep CPack from writing its own: CMake 3.25's CPack writes
# them, calling ldconfig, for every package with a shared library in /lib, /usr/lib or a folder
# right under them (the multiarch folder too) whenever it looks at the package's files for
# dpkg-shlibdeps, and no setting but a script of one's own of the same name stops it.
set(CPACK_DEBIAN_KESTROWKITRUNTIME_PACKAGE_CONTROL_EXTRA
    ${CMAKE_BINARY_DIR}/packaging/control/shlibs ${CMAKE_BINARY_DIR}/packaging/control/triggers
    ${PROJECT_SOURCE_DIR}/packaging/postinst ${PROJECT_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_COMPONENT_KESTROWKITRUNTIME_DESCRIPTION "Kestrow frame-sharing client library
KestrowKit lets an application list the frame sources of the machine, receive
them as textures and publish its own rendering through the Kestrow service.
This package holds the shared library.")

set(CPACK_DEBIAN_KESTROWKIT_PACKAGE_NAME libkestrowkit-dev)
set(CPACK_DEBIAN_KESTROWKIT_PACKAGE_SECTION libdevel)
# make-dev-identity.sh runs openssl; the headers need C++23.
set(CPACK_DEBIAN_KESTROWKIT_PACKAGE_DEPENDS "openssl, g++-12 | c++-compiler")
set(CPACK_COMPONENT_KESTROWKIT_DEPENDS KestrowKitRuntime)
set(CPACK_COMPONENT_KESTROWKIT_DESCRIPTION "Kestrow frame-sharing client library - development files
KestrowKit lets an application list the frame sources of the machine, receive
them as textures and publish its own rendering through the Kestrow service.
This package holds the headers, the CMake package and pkg-config file, and
kestrow-codesign with the CMake function that signs applications for the
service.")

set(CPACK_DEBIAN_GSTREAMERPLUGIN_PACKAGE_NAME gstreamer1.0-kestrow)
set(CPACK_DEBIAN_GSTREAMERPLUGIN_PACKAGE_SECTION libs)
set(CPACK_COMPONENT_GSTREAMERPLUGIN_DESCRIPTION "GStreamer plugin for Kestrow frame sharing
The kestrowsrc element brings the frame-sharing sources of the session into
GStreamer pipelines; kestrowsink publishes a pipeline's video as a source
that other applications receive. No pixel is copied on the way in.")

# Every package carries its copyright file and changelog under /usr/share/doc/<package>.
string(TIMESTAMP KESTROW_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
foreach(component IN LISTS CPACK_COMPONENTS_ALL)
    string(TOUPPER ${component} component_variable)
    set(package ${CPACK_DEBIAN_${component_variable}_PACKAGE_NAME})
    set(KESTROW_PACKAGE_NAME ${package})
    set(KESTROW_PACKAGE_VERSION ${PROJECT_VERSION}-${KESTROW_BUNDLE_VERSION})
    set(doc ${CMAKE_BINARY_DIR}/packaging/${package})
    configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in ${doc}/changelog.Debian @ONLY)
    execute_process(COMMAND gzip -9nf ${doc}/changelog.Debian COMMAND_ERROR_IS_FATAL ANY)
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${doc}/changelog.Debian.gz
        DESTINATION share/doc/${package} COMPONENT ${component})
endforeach()

include(CPack)
