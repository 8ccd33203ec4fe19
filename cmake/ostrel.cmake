# Two helpers every package uses: one static library per directory, and one
# GoogleTest binary per library, registered test by test with CTest.

# ostrel_library(<name> SOURCES <files...> [PUBLIC_DEPS <targets...>] [PRIVATE_DEPS <targets...>])
function(ostrel_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# ostrel_test(<name> SOURCES <files...> [DEPS <targets...>] [LABELS <labels...>])
# Tests run with the repository root as their working directory, so testdata
# paths are written from there ("base/testdata/..."). LABELS become CTest labels
# of every test in the binary (`nats_client`: see the Makefile's test target).
# With OSTREL_TESTS off the binary is still defined (other targets may name
# it) but built only when asked for by name, and registers no tests.
function(ostrel_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  set(exclude "")
  if(NOT OSTREL_TESTS)
    set(exclude EXCLUDE_FROM_ALL)
  endif()
  add_executable(${name} ${exclude} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(NOT OSTREL_TESTS)
    return()
  endif()
  set(props ENVIRONMENT "OSTREL_BUILD_DIR=${CMAKE_BINARY_DIR}")
  if(ARG_LABELS)
    list(APPEND props LABELS "${ARG_LABELS}")
  endif()
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${props})
endfunction()

# ostrel_static_archive(<target> <library> <header> <link deps>)
# An imported target for the static archive of a Debian library
# (lib<library>.a), with the directory of <header> as its include directory.
function(ostrel_static_archive target library header deps)
  find_library(${target}_ARCHIVE NAMES lib${library}.a REQUIRED)
  find_path(${target}_INCLUDE ${header} REQUIRED)
  add_library(${target} STATIC IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES
    IMPORTED_LOCATION ${${target}_ARCHIVE}
    INTERFACE_INCLUDE_DIRECTORIES ${${target}_INCLUDE}
    INTERFACE_LINK_LIBRARIES "${deps}")
endfunction()

# ostrel_program(<target>)
# A program started as a process (the worker and its stand-in for tests): the
# C++ runtime is linked in, like the C++ libraries above, so that a start maps
# only C libraries and resolves no C++ symbols across libraries (about 2 ms of
# a start when they were shared). The programs load no C++ library later
# either. Not with the sanitizers, whose runtimes load the shared C++ runtime
# themselves: a second copy would gain nothing.
function(ostrel_program target)
  if(NOT OSTREL_SANITIZE)
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
  endif()
endfunction()
