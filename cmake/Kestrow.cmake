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

# kestrow_add_library(name SOURCES ... [LIBS ...] [PRIVATE_LIBS ...])
# A layer's library. Headers are included by their path from the repository root
# ("platform/ipc/Connection.hpp"), so that every layer is spelled the same way everywhere.
function(kestrow_add_library name)
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;PRIVATE_LIBS" ${ARGN})
    add_library(${name} ${ARG_SOURCES})
    add_library(Kestrow::${name} ALIAS ${name})
    target_include_directories(${name} PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>)
    target_link_libraries(${name} PUBLIC ${ARG_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
endfunction()

# kestrow_add_tests(name SOURCES ... LIBS ... [TIMEOUT seconds])
# One GoogleTest executable; each test case becomes its own CTest test so that ctest -j spreads
# them over the cores.
function(kestrow_add_tests name)
    if(NOT KESTROW_TESTS)
        return()
    endif()
    cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 120)
    endif()
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT ${ARG_TIMEOUT})
endfunction()
