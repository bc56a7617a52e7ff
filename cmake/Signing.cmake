# Code signing of the project's own programs with a development identity.
#
# The development configuration: team KESTROW_TEAM_ID, app group KESTROW_APP_GROUP and the
# service's identifier KESTROW_SERVICE_BUNDLE_ID. The identity (a CA and a leaf for the team) is
# made once per build tree by scripts/make-dev-identity.sh; nothing secret lives in the sources.
#
#   kestrow_sign_executable(<target> IDENTIFIER <id> ENTITLEMENTS <plist file> [TEAM <team>])
# signs <target> after every link with kestrow-codesign, by the development identity of TEAM
# (KESTROW_TEAM_ID when absent). Another team's identity is made in the build tree the same way,
# in dev-identity/<team>; only tests sign with one, as a stranger whom the requirements refuse. The entitlement files for the usual
# cases are generated from platform/codesign/entitlements/AppGroupMember.entitlements.in:
#   KESTROW_SERVICE_ENTITLEMENTS   the service
#   KESTROW_CLIENT_ENTITLEMENTS    client programs (app group and team): the app, tools, test clients
# Programs signed this way satisfy the development configuration's requirements wherever the
# identity's ca.pem is installed as a trust anchor.

set(KESTROW_TEAM_ID "KESTROWDEV" CACHE STRING "Team of the development signing identity")
set(KESTROW_APP_GROUP "KESTROWDEV.org.kestrow.bridge" CACHE STRING "App group of the development configuration")
set(KESTROW_SERVICE_BUNDLE_ID "org.kestrow.KestrowService" CACHE STRING "Identifier of the service")

set(KESTROW_DEV_IDENTITY_DIR ${CMAKE_BINARY_DIR}/dev-identity/${KESTROW_TEAM_ID})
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

# The service and the client programs carry the same entitlements today (the app group and the
# team); they have their own variables so that either can change alone.
configure_file(${PROJECT_SOURCE_DIR}/platform/codesign/entitlements/AppGroupMember.entitlements.in
    ${CMAKE_BINARY_DIR}/entitlements/AppGroupMember.entitlements @ONLY)
set(KESTROW_SERVICE_ENTITLEMENTS ${CMAKE_BINARY_DIR}/entitlements/AppGroupMember.entitlements)
set(KESTROW_CLIENT_ENTITLEMENTS ${CMAKE_BINARY_DIR}/entitlements/AppGroupMember.entitlements)
set(KESTROW_TOOL_ENTITLEMENTS ${KESTROW_CLIENT_ENTITLEMENTS})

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
    set(identity_dir ${KESTROW_DEV_IDENTITY_DIR})
    set(identity_target kestrow_dev_identity)
    if(ARG_TEAM AND NOT ARG_TEAM STREQUAL KESTROW_TEAM_ID)
        kestrow_add_dev_identity(${ARG_TEAM})
        set(identity_dir ${CMAKE_BINARY_DIR}/dev-identity/${ARG_TEAM})
        set(identity_target kestrow_dev_identity_${ARG_TEAM})
    endif()
    add_dependencies(${target} ${identity_target})
    # The tool signs itself right after its own link; every other program waits for the tool.
    if(NOT target STREQUAL "kestrow-codesign")
        add_dependencies(${target} kestrow-codesign)
    endif()
    add_custom_command(TARGET ${target} POST_BUILD
        COMMAND $<TARGET_FILE:kestrow-codesign> sign --quiet
            --cert ${identity_dir}/leaf.pem
            --key ${identity_dir}/leaf.key
            --chain ${identity_dir}/chain.pem
            --identifier ${ARG_IDENTIFIER}
            --entitlements ${ARG_ENTITLEMENTS}
            $<TARGET_FILE:${target}>
        VERBATIM)
endfunction()
