# A manual page for every installed program, made at build time by help2man from what the
# program's own --help prints, so that the page never says other than the program does. Installed
# gzipped (gzip -9n, as Debian asks) in <prefix>/share/man/man<section>.
#
# help2man runs each program. The host app answers --help before it starts Qt, and the page is
# made with the offscreen platform and no display all the same, so that it can be made where there
# is none (a build machine, a package build).

find_program(KESTROW_HELP2MAN help2man REQUIRED)

# kestrow_add_man_page(<target> SECTION <section> SUMMARY <text> COMPONENT <install component>)
# The page of the program <target> (named after the program), with <text> as its one-line
# description (the NAME section, which whatis and apropos show).
function(kestrow_add_man_page target)
    cmake_parse_arguments(ARG "" "SECTION;SUMMARY;COMPONENT" "" ${ARGN})
    if(NOT ARG_SECTION OR NOT ARG_SUMMARY OR NOT ARG_COMPONENT)
        message(FATAL_ERROR "kestrow_add_man_page(${target}) needs SECTION, SUMMARY and COMPONENT")
    endif()
    get_target_property(name ${target} OUTPUT_NAME)
    if(NOT name)
        set(name ${target})
    endif()
    set(page ${CMAKE_BINARY_DIR}/man/man${ARG_SECTION}/${name}.${ARG_SECTION})
    add_custom_command(OUTPUT ${page}.gz
        COMMAND ${CMAKE_COMMAND} -E env --unset=DISPLAY --unset=WAYLAND_DISPLAY QT_QPA_PLATFORM=offscreen
            ${KESTROW_HELP2MAN} --no-info --section=${ARG_SECTION} --name=${ARG_SUMMARY}
                --version-string=${PROJECT_VERSION} --output=${page} $<TARGET_FILE:${target}>
        COMMAND gzip -9nf ${page}
        DEPENDS ${target}
        COMMENT "Making the manual page ${name}(${ARG_SECTION}) from ${name} --help"
        VERBATIM)
    add_custom_target(${target}_man_page ALL DEPENDS ${page}.gz)
    install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${ARG_SECTION} COMPONENT ${ARG_COMPONENT})
endfunction()

# The service is the user's own, started by the user's service manager: a user command (1), not a
# system administrator's (8), though it lives in the bundle and not on the PATH.
kestrow_add_man_page(Kestrow SECTION 1 COMPONENT Kestrow
    SUMMARY "host app of the Kestrow frame-sharing service")
kestrow_add_man_page(KestrowService SECTION 1 COMPONENT Kestrow
    SUMMARY "per-user service that shares frames between sandboxed applications")
kestrow_add_man_page(kestrow-fs-list SECTION 1 COMPONENT Kestrow
    SUMMARY "list the frame servers of this session")
kestrow_add_man_page(kestrow-fs-publish SECTION 1 COMPONENT Kestrow
    SUMMARY "publish a test pattern as a frame server")
kestrow_add_man_page(kestrow-fs-receive SECTION 1 COMPONENT Kestrow
    SUMMARY "save the frames of a frame server as PNG files")
kestrow_add_man_page(kestrow-pipewire SECTION 1 COMPONENT Kestrow
    SUMMARY "gateway between frame sharing and PipeWire")
kestrow_add_man_page(kestrow-codesign SECTION 1 COMPONENT KestrowKit
    SUMMARY "sign programs for the Kestrow service and manage its trust anchors")
