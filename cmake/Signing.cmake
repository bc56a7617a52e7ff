# Code signing of the project's own programs: with a development identity, or with the release
# identity that the builder gives (KESTROW_SIGNING_*, below). kestrow_install_program() and
# kestrow_install_strip_and_sign() keep the signatures of installed programs valid when the
# install strips them.
#
# The development configuration: team KESTROW_TEAM_ID, app group KESTROW_APP_GROUP and the
# service's identifier KESTROW_SERVICE_BUNDLE_ID. The identity (a CA and a leaf for the team) is
# made once per build tree by scripts/make-dev-identity.sh; nothing secret lives in the sources.
#
#   kestrow_sign_executable(<target> IDENTIFIER <id> ENTITLEMENTS <plist file> [TEAM <team>])
# signs <target> after every link with kestrow-codesign, by the development identity of TEAM
# (KESTROW_TEAM_ID when absent). Another team's identity is made in the build tree the same way,
# in dev-identity/<team>; only tests sign with one, as a stranger whom the requirements refuse. The entitlement files for the usual
# cases are generated from platform/codesign/entitlements/Entitlements.plist.in:
#   KESTROW_CLIENT_ENTITLEMENTS    client applications (team and app group, AppGroupMember): test
#                                  and benchmark clients
#   KESTROW_JIT_CLIENT_ENTITLEMENTS the same, and executable memory of its own (allow-jit,
#                                  JitAppGroupMember): the demo's publisher and viewer
#   KESTROW_SERVICE_ENTITLEMENTS   the service (the team alone, TeamMember)
#   KESTROW_TOOL_ENTITLEMENTS      kestrow-codesign and other signed programs that are no client,
#                                  and the kit's shared library (the team alone, TeamMember)
# The service serves whatever carries the team and the app group. Only client applications carry
# the group, so that a copy of the service or of kestrow-codesign (which the kit's development
# package ships) is no client that the service would serve. The service's own requirement asks for
# its identifier, not the group. Programs signed this way satisfy the development configuration's
# requirements for what they are wherever the identity's ca.pem is installed as a trust anchor.

set(KESTROW_TEAM_ID "KESTROWDEV" CACHE STRING "Team of the development signing identity")
# The stranger of the tests: another team, whose development identity signs programs that the
# requirements of the development configuration refuse.
set(KESTROW_OTHER_TEAM_ID "OTHERTEAM")
set(KESTROW_APP_GROUP "KESTROWDEV.org.kestrow.bridge" CACHE STRING "App group of the development configuration")
set(KESTROW_SERVICE_BUNDLE_ID "org.kestrow.KestrowService" CACHE STRING "Identifier of the service")

# A release is signed by an identity that the builder keeps outside the tree: its leaf certificate
# (subject OU = KESTROW_TEAM_ID), key, the chain up to its root, and that root, which the packages
# install as the system's trust anchor. Give all four or none; without them the build signs with its
# development identity and the packages install the development CA.
set(KESTROW_SIGNING_CERTIFICATE "" CACHE FILEPATH "Release signing certificate (PEM); empty: the development identity")
set(KESTROW_SIGNING_KEY "" CACHE FILEPATH "Private key of the release signing certificate (PEM)")
set(KESTROW_SIGNING_CHAIN "" CACHE FILEPATH "Certificates between the release signing certificate and its root (PEM)")
set(KESTROW_SIGNING_ANCHOR "" CACHE FILEPATH "Root CA of the release identity (PEM), installed as the system's trust anchor")

set(KESTROW_DEV_IDENTITY_DIR ${CMAKE_BINARY_DIR}/dev-identity/${KESTROW_TEAM_ID})
set(release_identity_given "")
foreach(part CERTIFICATE KEY CHAIN ANCHOR)
    if(NOT KESTROW_SIGNING_${part} STREQUAL "")
        if(NOT EXISTS ${KESTROW_SIGNING_${part}})
            message(FATAL_ERROR "KESTROW_SIGNING_${part}: no file ${KESTROW_SIGNING_${part}}")
        endif()
        list(APPEND release_identity_given ${part})
    endif()
endforeach()
list(LENGTH release_identity_given release_identity_parts)
if(release_identity_parts EQUAL 4)
    set(KESTROW_RELEASE_IDENTITY ON)
    set(KESTROW_IDENTITY_CERTIFICATE ${KESTROW_SIGNING_CERTIFICATE})
    set(KESTROW_IDENTITY_KEY ${KESTROW_SIGNING_KEY})
    set(KESTROW_IDENTITY_CHAIN ${KESTROW_SIGNING_CHAIN})
    set(KESTROW_IDENTITY_ANCHOR ${KESTROW_SIGNING_ANCHOR})
    message(STATUS "Signing with the release identity ${KESTROW_SIGNING_CERTIFICATE}")
elseif(release_identity_parts EQUAL 0)
    set(KESTROW_RELEASE_IDENTITY OFF)
    set(KESTROW_IDENTITY_CERTIFICATE ${KESTROW_DEV_IDENTITY_DIR}/leaf.pem)
    set(KESTROW_IDENTITY_KEY ${KESTROW_DEV_IDENTITY_DIR}/leaf.key)
    set(KESTROW_IDENTITY_CHAIN ${KESTROW_DEV_IDENTITY_DIR}/chain.pem)
    set(KESTROW_IDENTITY_ANCHOR ${KESTROW_DEV_IDENTITY_DIR}/ca.pem)
else()
    message(FATAL_ERROR "The release identity needs KESTROW_SIGNING_CERTIFICATE, _KEY, _CHAIN and _ANCHOR together; "
        "only ${release_identity_given} are set")
endif()
set(KESTROW_DEV_IDENTITY_FILES
    ${KESTROW_DEV_IDENTITY_DIR}/ca.pem ${KESTROW_DEV_IDENTITY_DIR}/leaf.pem
    ${KESTROW_DEV_IDENTITY_DIR}/leaf.key ${KESTROW_DEV_IDENTITY_DIR}/chain.pem)
# Made once per build tree and team; it is not remade when the script changes (the script leaves
# a complete identity alone anyway).
add_custom_command(OUTPUT ${KESTROW_DEV_IDENTITY_FILES}
    COMMAND ${PROJECT_SOURCE_DIR}/scripts/make-dev-identity.sh ${KESTROW_TEAM_ID} ${KESTROW_DEV_IDENTITY_DIR}
    COMMENT "Making the development signing identity for ${KESTROW_TEAM_ID}"
    VERBATIM)
add_custom_target(kestrow_dev_identity DEPENDS ${KESTROW_DEV_IDENTITY_FILES})

# Each kind of entitlements is the team and what the kind adds, made from one template. The
# service and the tools carry the same entitlements today (the team alone); they have their own
# variables so that either can change alone.
set(app_group_entry "\t<key>com.apple.security.application-groups</key>\n\t<array>\n\t\t<string>${KESTROW_APP_GROUP}</string>\n\t</array>\n")
set(jit_entry "\t<key>com.apple.security.cs.allow-jit</key>\n\t<true/>\n")
foreach(kind TeamMember AppGroupMember JitAppGroupMember)
    set(kind_entries "")
    if(kind MATCHES "AppGroupMember$")
        string(APPEND kind_entries "${app_group_entry}")
    endif()
    if(kind STREQUAL "JitAppGroupMember")
        string(APPEND kind_entries "${jit_entry}")
    endif()
    configure_file(${PROJECT_SOURCE_DIR}/platform/codesign/entitlements/Entitlements.plist.in
        ${CMAKE_BINARY_DIR}/entitlements/${kind}.entitlements @ONLY)
endforeach()
set(KESTROW_CLIENT_ENTITLEMENTS ${CMAKE_BINARY_DIR}/entitlements/AppGroupMember.entitlements)
# A client that may compile code at run time (com.apple.security.cs.allow-jit): one that renders
# with whatever Vulkan device there is, a software one included, which compiles its shaders.
set(KESTROW_JIT_CLIENT_ENTITLEMENTS ${CMAKE_BINARY_DIR}/entitlements/JitAppGroupMember.entitlements)
set(KESTROW_SERVICE_ENTITLEMENTS ${CMAKE_BINARY_DIR}/entitlements/TeamMember.entitlements)
set(KESTROW_TOOL_ENTITLEMENTS ${KESTROW_SERVICE_ENTITLEMENTS})

# The same configuration for the code of the tests, benchmarks and demo programs, which connect to
# a service of it: one header in the build tree, included as
# "platform/codesign/DevelopmentConfiguration.hpp" by what links kestrow_development_configuration.
# Nothing installed includes it.
configure_file(${PROJECT_SOURCE_DIR}/platform/codesign/DevelopmentConfiguration.hpp.in
    ${CMAKE_BINARY_DIR}/generated/platform/codesign/DevelopmentConfiguration.hpp @ONLY)
add_library(kestrow_development_configuration INTERFACE)
target_include_directories(kestrow_development_configuration INTERFACE ${CMAKE_BINARY_DIR}/generated)

# The identity of another team than KESTROW_TEAM_ID: target kestrow_dev_identity_<team>, made once
# per build tree whichever folder asks first.
function(kestrow_add_dev_identity team)
    if(TARGET kestrow_dev_identity_${team})
        return()
    endif()
    set(dir ${CMAKE_BINARY_DIR}/dev-identity/${team})
    set(files ${dir}/ca.pem ${dir}/leaf.pem ${dir}/leaf.key ${dir}/chain.pem)
    add_custom_command(OUTPUT ${files}
        COMMAND ${PROJECT_SOURCE_DIR}/scripts/make-dev-identity.sh ${team} ${dir}
        COMMENT "Making the development signing identity for ${team}"
        VERBATIM)
    add_custom_target(kestrow_dev_identity_${team} DEPENDS ${files})
endfunction()

function(kestrow_sign_executable target)
    cmake_parse_arguments(ARG "" "IDENTIFIER;ENTITLEMENTS;TEAM" "" ${ARGN})
    if(NOT ARG_IDENTIFIER OR NOT ARG_ENTITLEMENTS)
        message(FATAL_ERROR "kestrow_sign_executable(${target}) needs IDENTIFIER and ENTITLEMENTS")
    endif()
    set(certificate ${KESTROW_IDENTITY_CERTIFICATE})
    set(key ${KESTROW_IDENTITY_KEY})
    set(chain ${KESTROW_IDENTITY_CHAIN})
    if(ARG_TEAM AND NOT ARG_TEAM STREQUAL KESTROW_TEAM_ID)
        kestrow_add_dev_identity(${ARG_TEAM})
        set(identity_dir ${CMAKE_BINARY_DIR}/dev-identity/${ARG_TEAM})
        set(certificate ${identity_dir}/leaf.pem)
        set(key ${identity_dir}/leaf.key)
        set(chain ${identity_dir}/chain.pem)
        add_dependencies(${target} kestrow_dev_identity_${ARG_TEAM})
    elseif(NOT KESTROW_RELEASE_IDENTITY)
        add_dependencies(${target} kestrow_dev_identity)
    endif()
    # The tool signs itself right after its own link; every other program waits for the tool.
    if(NOT target STREQUAL "kestrow-codesign")
        add_dependencies(${target} kestrow-codesign)
    endif()
    set(arguments --cert ${certificate} --key ${key} --chain ${chain}
        --identifier ${ARG_IDENTIFIER} --entitlements ${ARG_ENTITLEMENTS})
    # Kept for the install step, which signs again what it strips.
    set_target_properties(${target} PROPERTIES KESTROW_SIGNING_ARGUMENTS "${arguments}")
    add_custom_command(TARGET ${target} POST_BUILD
        COMMAND $<TARGET_FILE:kestrow-codesign> sign --quiet ${arguments} $<TARGET_FILE:${target}>
        VERBATIM)
endfunction()

# kestrow_install_program(<target> DESTINATION <dir> [RENAME <name>] COMPONENT <component>)
# installs the program as the build made it, byte for byte: install(TARGETS) may rewrite a
# program's RPATH, which would break its signature.
function(kestrow_install_program target)
    cmake_parse_arguments(ARG "" "DESTINATION;RENAME;COMPONENT" "" ${ARGN})
    set(name $<TARGET_FILE_NAME:${target}>)
    set(rename "")
    if(ARG_RENAME)
        set(name ${ARG_RENAME})
        set(rename RENAME ${ARG_RENAME})
    endif()
    install(PROGRAMS $<TARGET_FILE:${target}> DESTINATION ${ARG_DESTINATION} ${rename} COMPONENT ${ARG_COMPONENT})
    kestrow_install_strip_and_sign(${target} ${ARG_DESTINATION}/${name} COMPONENT ${ARG_COMPONENT})
endfunction()

# kestrow_install_strip_and_sign(<target> <installed path> COMPONENT <component>)
# When the install strips (cmake --install --strip, and CPack, which packages stripped programs),
# strips the installed copy of <target> at <installed path> (relative to the prefix) and, when the
# build signs <target>, signs it again with the same identity, identifier and entitlements: a
# signature covers every byte, so it must be made after the last change to the file.
function(kestrow_install_strip_and_sign target path)
    cmake_parse_arguments(ARG "" "COMPONENT" "" ${ARGN})
    install(CODE "
        if(CMAKE_INSTALL_DO_STRIP)
            set(file \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${path}\")
            execute_process(COMMAND [[${CMAKE_STRIP}]] --remove-section=.comment --remove-section=.note \"\${file}\"
                COMMAND_ERROR_IS_FATAL ANY)
            set(arguments \"$<TARGET_PROPERTY:${target},KESTROW_SIGNING_ARGUMENTS>\")
            if(arguments)
                execute_process(COMMAND [[$<TARGET_FILE:kestrow-codesign>]] sign --quiet \${arguments} \"\${file}\"
                    COMMAND_ERROR_IS_FATAL ANY)
            endif()
        endif()"
        COMPONENT ${ARG_COMPONENT})
endfunction()
