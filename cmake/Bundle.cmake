# The app bundle, assembled in the build tree and installable anywhere:
#
#   ${CMAKE_BINARY_DIR}/Kestrow.app/Contents/Info.plist
#                                          /MacOS/Kestrow                      the host app
#                                          /Helpers/KestrowService             kestrow_bundle_add_helper()
#                                          /Resources/BridgeConfiguration.plist
#                                          /Resources/Kestrow.svg
#                                          /Library/LaunchAgents/KestrowAgent.plist
#
# The deployment's values are cache variables; the defaults are the development configuration of
# cmake/Signing.cmake (KESTROW_APP_GROUP, KESTROW_TEAM_ID, KESTROW_SERVICE_BUNDLE_ID). Nothing of them
# is compiled into a program. The updater runs only in a bundle configured with both
# KESTROW_UPDATE_FEED_URL and KESTROW_UPDATE_PUBLIC_KEY (base64 of the Ed25519 public key).
#
# `cmake --install` puts the bundle in <prefix>/lib/kestrow/Kestrow.app, a desktop entry in
# <prefix>/share/applications, the AppStream metainfo in <prefix>/share/metainfo and the icon in
# <prefix>/share/icons/hicolor/scalable/apps, all named by KESTROW_BUNDLE_IDENTIFIER; a link
# <prefix>/bin/Kestrow to the app, and the signing identity's root in <prefix>/share/kestrow/anchors.

set(KESTROW_BUNDLE_VERSION "1" CACHE STRING "CFBundleVersion of the app bundle: the build number, a whole number")
set(KESTROW_BUNDLE_SHORT_VERSION "${PROJECT_VERSION}" CACHE STRING "CFBundleShortVersionString of the app bundle")
set(KESTROW_BUNDLE_IDENTIFIER "org.kestrow.Kestrow" CACHE STRING "CFBundleIdentifier of the host app (its defaults domain)")
set(KESTROW_UPDATE_FEED_URL "" CACHE STRING "Address of the update feed (https or file); empty: no updater")
set(KESTROW_UPDATE_PUBLIC_KEY "" CACHE STRING "Base64 Ed25519 public key that signs update archives; empty: no updater")

if(NOT KESTROW_BUNDLE_VERSION MATCHES "^[0-9]+$")
    message(FATAL_ERROR "KESTROW_BUNDLE_VERSION must be a whole number, not '${KESTROW_BUNDLE_VERSION}'")
endif()

set(KESTROW_BUNDLE_DIR ${CMAKE_BINARY_DIR}/Kestrow.app)
set(KESTROW_BUNDLE_CONTENTS ${KESTROW_BUNDLE_DIR}/Contents)

# Property-list text of a value: the three characters XML gives a meaning to, escaped.
function(kestrow_xml_escape out value)
    string(REPLACE "&" "&amp;" value "${value}")
    string(REPLACE "<" "&lt;" value "${value}")
    string(REPLACE ">" "&gt;" value "${value}")
    set(${out} "${value}" PARENT_SCOPE)
endfunction()

foreach(name BUNDLE_VERSION BUNDLE_SHORT_VERSION BUNDLE_IDENTIFIER APP_GROUP TEAM_ID SERVICE_BUNDLE_ID)
    kestrow_xml_escape(KESTROW_XML_${name} "${KESTROW_${name}}")
endforeach()
set(KESTROW_XML_UPDATER_KEYS "")
if(NOT KESTROW_UPDATE_FEED_URL STREQUAL "" AND NOT KESTROW_UPDATE_PUBLIC_KEY STREQUAL "")
    kestrow_xml_escape(feed "${KESTROW_UPDATE_FEED_URL}")
    kestrow_xml_escape(key "${KESTROW_UPDATE_PUBLIC_KEY}")
    set(KESTROW_XML_UPDATER_KEYS "\t<key>KestrowUpdateFeedURL</key>\n\t<string>${feed}</string>\n\t<key>KestrowUpdatePublicKey</key>\n\t<string>${key}</string>\n")
endif()

configure_file(${PROJECT_SOURCE_DIR}/bundle/Info.plist.in ${KESTROW_BUNDLE_CONTENTS}/Info.plist @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/bundle/BridgeConfiguration.plist.in
    ${KESTROW_BUNDLE_CONTENTS}/Resources/BridgeConfiguration.plist @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/bundle/KestrowAgent.plist.in
    ${KESTROW_BUNDLE_CONTENTS}/Library/LaunchAgents/KestrowAgent.plist @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/bundle/Kestrow.svg ${KESTROW_BUNDLE_CONTENTS}/Resources/Kestrow.svg COPYONLY)

# The host app's program, as Contents/MacOS/Kestrow (CFBundleExecutable).
function(kestrow_bundle_set_main_executable target)
    set_target_properties(${target} PROPERTIES
        OUTPUT_NAME Kestrow
        RUNTIME_OUTPUT_DIRECTORY ${KESTROW_BUNDLE_CONTENTS}/MacOS)
endfunction()

# A helper program of the bundle, as Contents/Helpers/<output name>; the launch-agent list names
# Helpers/KestrowService as the service.
function(kestrow_bundle_add_helper target)
    set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${KESTROW_BUNDLE_CONTENTS}/Helpers)
endfunction()

# The AppStream description that software centres show; its id is the desktop entry's. Its release
# date is the day of configuration (SOURCE_DATE_EPOCH when set, for reproducible builds).
string(TIMESTAMP KESTROW_RELEASE_DATE "%Y-%m-%d" UTC)
configure_file(${PROJECT_SOURCE_DIR}/bundle/Kestrow.metainfo.xml.in
    ${CMAKE_BINARY_DIR}/bundle/${KESTROW_BUNDLE_IDENTIFIER}.metainfo.xml @ONLY)

# All of it, the launcher, the tools and the trust anchor belong to the install component
# "Kestrow" (the kestrow package).
install(DIRECTORY ${KESTROW_BUNDLE_DIR} DESTINATION lib/kestrow USE_SOURCE_PERMISSIONS COMPONENT Kestrow)
kestrow_install_strip_and_sign(Kestrow lib/kestrow/Kestrow.app/Contents/MacOS/Kestrow COMPONENT Kestrow)
kestrow_install_strip_and_sign(KestrowService lib/kestrow/Kestrow.app/Contents/Helpers/KestrowService COMPONENT Kestrow)
install(FILES ${CMAKE_BINARY_DIR}/bundle/${KESTROW_BUNDLE_IDENTIFIER}.metainfo.xml DESTINATION share/metainfo
    COMPONENT Kestrow)
install(FILES ${PROJECT_SOURCE_DIR}/bundle/Kestrow.svg
    DESTINATION share/icons/hicolor/scalable/apps RENAME ${KESTROW_BUNDLE_IDENTIFIER}.svg COMPONENT Kestrow)
# `Kestrow` on the PATH: a relative link into the bundle, so that the app still finds its bundle
# through /proc/self/exe.
install(CODE "
    file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin\")
    file(CREATE_LINK ../lib/kestrow/Kestrow.app/Contents/MacOS/Kestrow \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/Kestrow\" SYMBOLIC)"
    COMPONENT Kestrow)
# The root of the identity that signed the bundle, as a system trust anchor (the folder that
# AnchorStore reads before /etc/kestrow/anchors and the user's).
install(FILES ${KESTROW_IDENTITY_ANCHOR} DESTINATION share/kestrow/anchors RENAME ${KESTROW_TEAM_ID}.pem
    COMPONENT Kestrow)
# The desktop entry names the installed program, so it is written when the prefix is known: at
# install time (cmake --install --prefix may differ from the configured one).
install(CODE "set(KESTROW_BUNDLE_IDENTIFIER [[${KESTROW_BUNDLE_IDENTIFIER}]])
set(KESTROW_DESKTOP_TEMPLATE [[${PROJECT_SOURCE_DIR}/bundle/Kestrow.desktop.in]])" COMPONENT Kestrow)
install(SCRIPT ${PROJECT_SOURCE_DIR}/bundle/InstallDesktopEntry.cmake COMPONENT Kestrow)
