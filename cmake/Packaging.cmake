# Debian packages, made by CPack from the install components:
#
#   kestrow             "Kestrow"            the bundle, the Kestrow link on the PATH, the tools,
#                                            desktop entry, icon, metainfo, the system trust anchor
#   libkestrowkit       "KestrowKitRuntime"  libKestrowKit.so.<major.minor> (its SONAME)
#   libkestrowkit-dev   "KestrowKit"         headers, libKestrowKit.so, CMake package, pkg-config,
#                                            kestrow-codesign and the signing function
#
#   cmake --build build/default && (cd build/default && cpack)   ->  build/default/packages/*.deb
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
set(CPACK_COMPONENTS_ALL Kestrow KestrowKitRuntime KestrowKit)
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

set(CPACK_DEBIAN_KESTROW_PACKAGE_NAME kestrow)
set(CPACK_DEBIAN_KESTROW_PACKAGE_SECTION graphics)
# The app registers the service with the user's systemd.
set(CPACK_DEBIAN_KESTROW_PACKAGE_RECOMMENDS "systemd")
set(CPACK_COMPONENT_KESTROW_DESCRIPTION "frame sharing for sandboxed applications
Kestrow lets sandboxed applications share GPU frames with other applications.
This package holds the host app, the per-user KestrowService it starts on
demand, the frame-sharing command-line tools and the trust anchor of the
identity that signed them.")

set(CPACK_DEBIAN_KESTROWKITRUNTIME_PACKAGE_NAME libkestrowkit)
set(CPACK_DEBIAN_KESTROWKITRUNTIME_PACKAGE_SECTION libs)
# Its shlibs file, so that programs built against it depend on it, and the ldconfig trigger, written
# here: CPack's own would run ldconfig from maintainer scripts, which Debian no longer does.
configure_file(${PROJECT_SOURCE_DIR}/packaging/shlibs.in ${CMAKE_BINARY_DIR}/packaging/control/shlibs @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/triggers ${CMAKE_BINARY_DIR}/packaging/control/triggers COPYONLY)
# postinst and postrm that do nothing keep CPack from writing its own.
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

# Every package carries its copyright file and changelog under /usr/share/doc/<package>.
string(TIMESTAMP KESTROW_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(packages kestrow libkestrowkit libkestrowkit-dev)
foreach(component package IN ZIP_LISTS CPACK_COMPONENTS_ALL packages)
    set(KESTROW_PACKAGE_NAME ${package})
    set(KESTROW_PACKAGE_VERSION ${PROJECT_VERSION}-${KESTROW_BUNDLE_VERSION})
    set(doc ${CMAKE_BINARY_DIR}/packaging/${package})
    configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in ${doc}/changelog.Debian @ONLY)
    execute_process(COMMAND gzip -9nf ${doc}/changelog.Debian COMMAND_ERROR_IS_FATAL ANY)
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${doc}/changelog.Debian.gz
        DESTINATION share/doc/${package} COMPONENT ${component})
endforeach()

include(CPack)
