# A precompiled header records the absolute paths of the headers it read. ccache with a
# base_dir treats two checkouts under that directory as the same compile, and could hand
# one checkout's header (pointing into the other's sources) to the other; the header is
# therefore always compiled here, while every file that uses it stays cached.
function(tessarin_pch_uncached target)
  set_target_properties(${target} PROPERTIES CXX_COMPILER_LAUNCHER "" C_COMPILER_LAUNCHER "")
endfunction()

# The test targets share one precompiled header (cmake/test_pch.h): the test framework,
# fmt and the JSON library are parsed once per build instead of once per test file. The
# header is built by a small target of its own with the same flags as the tests, which
# every test target then reuses.
function(tessarin_test_pch_target)
  if(TARGET tessarin_test_pch)
    return()
  endif()
  set(stub ${CMAKE_BINARY_DIR}/tessarin_test_pch.cpp)
  if(NOT EXISTS ${stub})
    file(WRITE ${stub} "// The precompiled header's own translation unit.\n")
  endif()
  add_library(tessarin_test_pch STATIC ${stub})
  target_include_directories(tessarin_test_pch PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(tessarin_test_pch PUBLIC tessarin_lib GTest::gtest GTest::gmock)
  target_compile_options(tessarin_test_pch PUBLIC -Winvalid-pch)
  target_precompile_headers(tessarin_test_pch PRIVATE ${PROJECT_SOURCE_DIR}/cmake/test_pch.h)
  tessarin_pch_uncached(tessarin_test_pch)
  # Test code runs once per test: in an optimised build it is compiled at -O1, which
  # costs two thirds of -O3, while the code under test keeps the build's own level.
  target_compile_options(tessarin_test_pch PUBLIC $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-O0>)
endfunction()

# The same for the package libraries (cmake/lib_pch.h). The library that holds the
# JSON and error headers itself cannot reuse it, since the header's target depends on it.
function(tessarin_lib_pch_target)
  if(TARGET tessarin_lib_pch)
    return()
  endif()
  set(stub ${CMAKE_BINARY_DIR}/tessarin_lib_pch.cpp)
  if(NOT EXISTS ${stub})
    file(WRITE ${stub} "// The precompiled header's own translation unit.\n")
  endif()
  add_library(tessarin_lib_pch STATIC ${stub})
  target_link_libraries(tessarin_lib_pch PUBLIC tessarin_lib)
  target_compile_options(tessarin_lib_pch PUBLIC -Winvalid-pch)
  target_precompile_headers(tessarin_lib_pch PRIVATE ${PROJECT_SOURCE_DIR}/cmake/lib_pch.h)
  tessarin_pch_uncached(tessarin_lib_pch)
endfunction()

function(tessarin_use_test_pch target)
  tessarin_test_pch_target()
  target_compile_options(${target} PRIVATE -Winvalid-pch $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-O0>)
  target_precompile_headers(${target} REUSE_FROM tessarin_test_pch)
endfunction()

# One static library per package directory: every .cpp in the directory that is not
# a *_test.cpp goes into tessarin_<name>; the *_test.cpp files become the test binary
# <name>_tests. Adding a file to a package needs no edit here (CONFIGURE_DEPENDS).
#   UNITY_BATCH n: files per batch for a package whose files are each heavy (default 8),
#   so that no batch takes a minute.
function(tessarin_package name)
  cmake_parse_arguments(P "" "UNITY_BATCH" "DEPS;TEST_DEPS" ${ARGN})
  if(NOT P_UNITY_BATCH)
    set(P_UNITY_BATCH 8)
  endif()
  file(GLOB all_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(lib_sources)
  set(test_sources)
  foreach(f IN LISTS all_sources)
    if(f MATCHES "_test\\.cpp$")
      list(APPEND test_sources ${f})
    else()
      list(APPEND lib_sources ${f})
    endif()
  endforeach()
  add_library(tessarin_${name} STATIC ${lib_sources})
  target_include_directories(tessarin_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(tessarin_${name} PUBLIC ${P_DEPS})
  if(NOT name STREQUAL "lib")
    # The shared precompiled header is built with the general library's flags.
    target_link_libraries(tessarin_${name} PUBLIC tessarin_lib)
    target_compile_options(tessarin_${name} PRIVATE -Winvalid-pch)
    target_precompile_headers(tessarin_${name} REUSE_FROM tessarin_lib_pch)
  endif()
  if(TESSARIN_UNITY)
    # Most of a file's cost is generating code for the inline and template functions of
    # the headers it shares with its neighbours (the JSON library, fmt, the standard
    # containers); a batch generates each of them once. The sanitizer build batches the
    # same files, so that a name that two files of a package both define breaks every
    # build, not only the release build of scripts/run.sh.
    set_target_properties(tessarin_${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${P_UNITY_BATCH})
  endif()
  if(TESSARIN_TESTS AND test_sources)
    # Every test binary runs in an empty folder of its own, outside any project
    # (tests/support/own_folder.cpp), whatever folder it is started from.
    add_executable(${name}_tests ${test_sources} ${PROJECT_SOURCE_DIR}/tests/support/own_folder.cpp)
    set_source_files_properties(${PROJECT_SOURCE_DIR}/tests/support/own_folder.cpp
      PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    target_link_libraries(${name}_tests PRIVATE tessarin_${name} ${P_TEST_DEPS} GTest::gtest_main GTest::gmock)
    tessarin_use_test_pch(${name}_tests)
    # Batched in every build, the sanitizer build too (no batch takes 20 s there), so
    # that two test files defining one helper clash wherever anyone builds.
    if(TESSARIN_UNITY)
      set_target_properties(${name}_tests PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${P_UNITY_BATCH})
    endif()
    target_compile_definitions(${name}_tests PRIVATE TESSARIN_TESTDATA="${CMAKE_CURRENT_SOURCE_DIR}/testdata")
    gtest_discover_tests(${name}_tests DISCOVERY_MODE PRE_TEST
      PROPERTIES ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1;UBSAN_OPTIONS=print_stacktrace=1")
  endif()
endfunction()

# The commit of the source tree, read once at configure time; a tree outside git
# builds with forty zeros so that the self-check still prints a well-formed id.
function(tessarin_build_info)
  set(commit "0000000000000000000000000000000000000000")
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse HEAD
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
      OUTPUT_VARIABLE git_commit OUTPUT_STRIP_TRAILING_WHITESPACE
      RESULT_VARIABLE git_rc ERROR_QUIET)
    if(git_rc EQUAL 0 AND git_commit MATCHES "^[0-9a-f]+$")
      string(LENGTH "${git_commit}" len)
      if(len EQUAL 40)
        set(commit "${git_commit}")
      endif()
    endif()
    # Re-run configure when HEAD moves, so the embedded commit follows the checkout.
    if(EXISTS ${PROJECT_SOURCE_DIR}/.git/HEAD)
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/.git/HEAD)
      file(READ ${PROJECT_SOURCE_DIR}/.git/HEAD head_text)
      if(head_text MATCHES "^ref: ([^\n]+)")
        set(ref_file ${PROJECT_SOURCE_DIR}/.git/${CMAKE_MATCH_1})
        if(EXISTS ${ref_file})
          set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ref_file})
        endif()
      endif()
    endif()
  endif()
  set(TESSARIN_COMMIT "${commit}" PARENT_SCOPE)
  set(TESSARIN_GCC_VERSION "${CMAKE_CXX_COMPILER_VERSION}" PARENT_SCOPE)
endfunction()

# Files built on the network library's coroutines and composed operations. Their
# template instantiations dominate the build; line tables are all the debugging they
# need, and under the sanitizers optimising them costs more than the rest of the file
# while the tests do not need them fast, so the sanitizer build compiles them at -O0
# (still fully instrumented).
function(tessarin_network_sources)
  set(opts -g1)
  if(TESSARIN_SANITIZE)
    list(APPEND opts -O0)
  endif()
  # A header precompiled at another optimisation level would be refused.
  # Each of them is already heavy alone, and its options differ from its neighbours':
  # it stays out of the unity batches.
  set_source_files_properties(${ARGN} PROPERTIES COMPILE_OPTIONS "${opts}" SKIP_PRECOMPILE_HEADERS ON
    SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()
