# What a cross build for Windows takes from the build machine instead of from find_package:
# the header-only libraries (their Linux package configs point at the host's include folder,
# which would put glibc's headers in front of mingw's) and GoogleTest, built from source.
set(KELVO_HOST_INCLUDE /usr/include CACHE PATH "Where the build machine's header-only libraries lie")
set(KELVO_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest's source tree")

# Each header library is seen through a folder of its own links, never the whole host folder.
set(kelvo_host_headers ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${kelvo_host_headers})
foreach(entry nlohmann asio asio.hpp)
  if(EXISTS ${KELVO_HOST_INCLUDE}/${entry})
    file(CREATE_LINK ${KELVO_HOST_INCLUDE}/${entry} ${kelvo_host_headers}/${entry} SYMBOLIC)
  endif()
endforeach()
if(NOT EXISTS ${kelvo_host_headers}/nlohmann/json.hpp)
  message(FATAL_ERROR "nlohmann/json.hpp not found in ${KELVO_HOST_INCLUDE}")
endif()
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${kelvo_host_headers})

function(kelvo_add_googletest)
  if(NOT EXISTS ${KELVO_GOOGLETEST_SOURCE}/CMakeLists.txt)
    message(FATAL_ERROR "GoogleTest sources not found in ${KELVO_GOOGLETEST_SOURCE}")
  endif()
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
  add_subdirectory(${KELVO_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  # GoogleTest's own build names its targets GTest::gtest, GTest::gmock and so on.
  foreach(name gtest gtest_main gmock gmock_main)
    if(NOT TARGET GTest::${name})
      add_library(GTest::${name} ALIAS ${name})
    endif()
  endforeach()
endfunction()
