# kelvo_precompile(target [TEST [QT]] [OWN]): the heavy third-party headers that nearly every file of
# the target includes, parsed once per build rather than once per file (TEST adds GoogleTest
# and GoogleMock). Targets reuse one of two shared headers: a precompiled header of its own per
# test program cost ~160 MB of disk and a compile each. OWN gives the target a header of its
# own, for one whose compile flags differ from the shared one's (GCC would ignore it).
option(KELVO_PRECOMPILED_HEADERS "Precompile the heavy third-party headers" ON)
function(kelvo_precompile target)
  if(NOT KELVO_PRECOMPILED_HEADERS)
    return()
  endif()
  set(headers <nlohmann/json.hpp> <string> <vector> <map> <memory> <functional>)
  if("TEST" IN_LIST ARGN)
    list(APPEND headers <gtest/gtest.h> <gmock/gmock.h>)
    set(owner kelvo_pch_test)
    # Qt builds its users position-independent (-fPIC), a setting a header must share.
    if("QT" IN_LIST ARGN)
      set(owner kelvo_pch_qt_test)
    endif()
  else()
    set(owner kelvo_pch_base)
  endif()
  if("OWN" IN_LIST ARGN)
    target_precompile_headers(${target} PRIVATE ${headers})
    return()
  endif()
  if(NOT TARGET ${owner})
    set(source ${CMAKE_BINARY_DIR}/${owner}.cpp)
    file(CONFIGURE OUTPUT ${source} CONTENT "// Owner of a shared precompiled header.\n")
    add_library(${owner} STATIC ${source})
    # The same flags as its users: a warning flag such as -Wpedantic changes the predefined
    # macros, and GCC then ignores the header (-Winvalid-pch says so).
    target_link_libraries(${owner} PRIVATE nlohmann_json::nlohmann_json kelvo_warnings)
    if("TEST" IN_LIST ARGN)
      target_link_libraries(${owner} PRIVATE GTest::gmock)
    endif()
    if("QT" IN_LIST ARGN)
      target_link_libraries(${owner} PRIVATE Qt6::Core)
    endif()
    target_precompile_headers(${owner} PRIVATE ${headers})
  endif()
  target_precompile_headers(${target} REUSE_FROM ${owner})
endfunction()

# Every subsystem folder with a CMakeLists.txt joins the build on its own, so that
# adding a subsystem never edits a shared list. A build for a platform that serves only part
# of the program names the folders it takes (in src, tests and tools) in KELVO_FOLDERS.
set(KELVO_FOLDERS "" CACHE STRING "Build only these folders of src, tests and tools (empty: all)")
function(kelvo_add_subdirectories)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(KELVO_FOLDERS AND NOT child IN_LIST KELVO_FOLDERS)
      continue()
    endif()
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# kelvo_add_test(NAME name SOURCES a.cpp b.cpp LIBS lib... [QT]): QT for a program on Qt.
function(kelvo_add_test)
  cmake_parse_arguments(T "QT" "NAME" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main kelvo_warnings)
  if(T_QT)
    kelvo_precompile(${T_NAME} TEST QT)
  else()
    kelvo_precompile(${T_NAME} TEST)
  endif()
  # Every test, and every program a test starts, runs its tables strict: a jump a table does
  # not list fails the test.
  gtest_discover_tests(${T_NAME} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS "${T_LABELS}" ENVIRONMENT "KELVOSYNC_STRICT_TABLES=1")
endfunction()

# kelvo_add_folder_tests(PREFIX name LIBS lib... [INTEGRATION_LIBS lib...] LABELS label... [QT])
# The calling folder's *_test.cpp files as at most two test programs: PREFIX_tests, and
# PREFIX_integration_tests for the *_integration_test.cpp files, which also start kelvo-sim.
# One program per folder rather than per file: linking a hundred programs, each with the
# libraries' debug information, was most of a cold build.
function(kelvo_add_folder_tests)
  cmake_parse_arguments(F "QT" "PREFIX" "LIBS;INTEGRATION_LIBS;LABELS" ${ARGN})
  set(qt)
  if(F_QT)
    set(qt QT)
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  # Tests of one platform's side of a seam: *_posix_test.cpp and *_windows_test.cpp.
  if(WIN32)
    list(FILTER sources EXCLUDE REGEX "_posix_test\\.cpp$")
  else()
    list(FILTER sources EXCLUDE REGEX "_windows_test\\.cpp$")
  endif()
  set(unit ${sources})
  list(FILTER unit EXCLUDE REGEX "_integration_test\\.cpp$")
  set(integration ${sources})
  list(FILTER integration INCLUDE REGEX "_integration_test\\.cpp$")
  if(unit)
    kelvo_add_test(NAME ${F_PREFIX}_tests SOURCES ${unit} LIBS ${F_LIBS} LABELS "${F_LABELS}" ${qt})
  endif()
  if(integration)
    kelvo_add_test(NAME ${F_PREFIX}_integration_tests SOURCES ${integration}
                   LIBS ${F_LIBS} ${F_INTEGRATION_LIBS} kelvo_sim_fixture
                   LABELS "${F_LABELS};integration" ${qt})
  endif()
endfunction()

# kelvo_platform_sources(var): the calling folder's operating-system side of its seams,
# windows/*.cpp in a Windows build and posix/*.cpp everywhere else, appended to var. Only
# these files include a system's headers or test which system they are built for.
function(kelvo_platform_sources var)
  if(WIN32)
    set(side windows)
  else()
    set(side posix)
  endif()
  file(GLOB platform CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${side}/*.cpp)
  set(${var} ${${var}} ${platform} PARENT_SCOPE)
endfunction()
