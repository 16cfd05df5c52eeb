# qb_library(<name> [DEPS <targets>...] [SUBDIRS <dirs>...])
# One static library per subsystem folder, made of every .cpp in the folder (and
# in the listed subfolders). A folder with no sources yet gives an interface
# library, so later folders can already link to it.
function(qb_library name)
    cmake_parse_arguments(ARG "" "" "DEPS;SUBDIRS" ${ARGN})
    set(patterns ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    foreach(dir ${ARG_SUBDIRS})
        list(APPEND patterns ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp)
    endforeach()
    file(GLOB sources CONFIGURE_DEPENDS ${patterns})
    # A program's main.cpp belongs to its executable, not to the library.
    list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
    if(sources)
        add_library(${name} STATIC ${sources})
        target_link_libraries(${name} PUBLIC ${ARG_DEPS})
    else()
        add_library(${name} INTERFACE)
        target_link_libraries(${name} INTERFACE ${ARG_DEPS})
    endif()
endfunction()

# qb_batch_test_sources(<target>): the test program compiles its files a few
# at a time as one unit (CMake's unity build). GoogleTest's and the standard
# library's headers are then parsed, and the templates they share compiled,
# once per batch instead of once per file: that is most of a test file's
# compile time. A file that cannot share a unit (it defines a helper under a
# name another file of its program uses as well) has the source property
# SKIP_UNITY_BUILD_INCLUSION and compiles alone.
set(QB_TEST_BATCH 8 CACHE STRING "Test files compiled as one unit (1: each alone)")
function(qb_batch_test_sources target)
    if(QB_TEST_BATCH GREATER 1)
        set_target_properties(${target} PROPERTIES UNITY_BUILD ON
                                                   UNITY_BUILD_BATCH_SIZE ${QB_TEST_BATCH})
    endif()
endfunction()

# A limit that catches a test that hangs, far above what the slowest takes on
# a loaded machine (some take minutes there).
set(QB_UNIT_TIMEOUT 600 CACHE STRING "Time limit of each unit test, in seconds")

# qb_unit_tests(<folder> <library>): one GoogleTest executable, qb_<folder>_tests,
# from every *_test.cpp under tests/<folder> (compiled in batches), registered
# with ctest; its tests carry the folder's name as their label (ctest -L).
function(qb_unit_tests folder library)
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*_test.cpp)
    if(NOT sources)
        return()
    endif()
    set(exe qb_${folder}_tests)
    add_executable(${exe} ${sources})
    qb_batch_test_sources(${exe})
    target_link_libraries(${exe} PRIVATE ${library} GTest::gtest GTest::gtest_main)
    target_compile_definitions(${exe} PRIVATE
        QB_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
        QB_FIXTURES_DIR="${CMAKE_SOURCE_DIR}/tests/fixtures")
    gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         PROPERTIES TIMEOUT ${QB_UNIT_TIMEOUT} LABELS ${folder})
endfunction()
