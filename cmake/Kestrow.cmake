# Helpers shared by every folder's CMakeLists.txt.

# Adds every immediate subfolder of dir that has a CMakeLists.txt.
function(kestrow_add_subdirectories dir)
    file(GLOB children LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*)
    foreach(child IN LISTS children)
        if(IS_DIRECTORY ${child} AND EXISTS ${child}/CMakeLists.txt)
            add_subdirectory(${child})
        endif()
    endforeach()
endfunction()

# kestrow_add_library(name [SOURCES ...] [LIBS ...] [PRIVATE_LIBS ...])
# A layer's library. Headers are included by their path from the repository root
# ("platform/ipc/Connection.hpp"), so that every layer is spelled the same way everywhere. A layer
# of headers only (no SOURCES) is an interface library: it has nothing to compile or link.
function(kestrow_add_library name)
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;PRIVATE_LIBS" ${ARGN})
    if(NOT ARG_SOURCES)
        if(ARG_PRIVATE_LIBS)
            message(FATAL_ERROR "kestrow_add_library(${name}): a layer of headers only has no private libraries")
        endif()
        add_library(${name} INTERFACE)
        add_library(Kestrow::${name} ALIAS ${name})
        target_include_directories(${name} INTERFACE $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>)
        target_link_libraries(${name} INTERFACE ${ARG_LIBS})
        return()
    endif()
    add_library(${name} ${ARG_SOURCES})
    add_library(Kestrow::${name} ALIAS ${name})
    target_include_directories(${name} PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>)
    target_link_libraries(${name} PUBLIC ${ARG_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
endfunction()

# kestrow_add_tests(name SOURCES ... LIBS ... [TIMEOUT seconds] [AUTOMOC]
#                   [SIGN IDENTIFIER <id> ENTITLEMENTS <plist file> [TEAM <team>]]
#                   [DEFINITIONS ...] [DEPENDS ...])
# One GoogleTest executable; each test case becomes its own CTest test so that ctest -j spreads
# them over the cores. SIGN signs the program after every link, as kestrow_sign_executable() does
# with the same arguments; DEFINITIONS are its private compile definitions (the paths of the programs
# it runs, say) and DEPENDS the targets built before it (those programs). With KESTROW_TESTS off it
# makes nothing, so that a caller needs no test of its own for what it asks here.
function(kestrow_add_tests name)
    if(NOT KESTROW_TESTS)
        return()
    endif()
    cmake_parse_arguments(ARG "AUTOMOC" "TIMEOUT" "SOURCES;LIBS;SIGN;DEFINITIONS;DEPENDS" ${ARGN})
    if(ARG_UNPARSED_ARGUMENTS)
        message(FATAL_ERROR "kestrow_add_tests(${name}): unknown arguments ${ARG_UNPARSED_ARGUMENTS}")
    endif()
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 120)
    endif()
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
    if(ARG_AUTOMOC)
        set_target_properties(${name} PROPERTIES AUTOMOC ON)
    endif()
    if(ARG_SIGN)
        kestrow_sign_executable(${name} ${ARG_SIGN})
    endif()
    if(ARG_DEFINITIONS)
        target_compile_definitions(${name} PRIVATE ${ARG_DEFINITIONS})
    endif()
    if(ARG_DEPENDS)
        add_dependencies(${name} ${ARG_DEPENDS})
    endif()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT ${ARG_TIMEOUT})
endfunction()

# kestrow_add_demo_programs(<programs variable> <definitions variable>)
# For a test that runs the demo's two client applications when the build has them (they need
# Vulkan): appends their targets to the list of programs it depends on, and their paths, as
# KESTROW_DEMO_PUBLISHER and KESTROW_DEMO_VIEWER, to its compile definitions. Call it after
# tools/ is added.
macro(kestrow_add_demo_programs programs definitions)
    if(TARGET kestrow-demo-publisher)
        list(APPEND ${programs} kestrow-demo-publisher kestrow-demo-viewer)
        list(APPEND ${definitions}
            KESTROW_DEMO_PUBLISHER="$<TARGET_FILE:kestrow-demo-publisher>"
            KESTROW_DEMO_VIEWER="$<TARGET_FILE:kestrow-demo-viewer>")
    endif()
endmacro()

# kestrow_add_service_bench(name SOURCES ... LIBS ... [SIGN IDENTIFIER <id> ENTITLEMENTS <plist file>])
# A benchmark program that starts the real service from the build's app bundle (its path is
# KESTROW_SERVICE_PROGRAM), built after the service. SIGN signs it as kestrow_sign_executable()
# does, for a service that checks its clients.
function(kestrow_add_service_bench name)
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;SIGN" ${ARGN})
    if(ARG_UNPARSED_ARGUMENTS)
        message(FATAL_ERROR "kestrow_add_service_bench(${name}): unknown arguments ${ARG_UNPARSED_ARGUMENTS}")
    endif()
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS})
    if(ARG_SIGN)
        kestrow_sign_executable(${name} ${ARG_SIGN})
    endif()
    add_dependencies(${name} KestrowService)
    target_compile_definitions(${name} PRIVATE KESTROW_SERVICE_PROGRAM="${KESTROW_BUNDLE_CONTENTS}/Helpers/KestrowService")
endfunction()
