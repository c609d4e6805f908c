# The product's version and the commit it was built from, for every program's --version, the
# station's /healthz and build-info metric and the OpenAPI document's info.version. The commit
# is read from git when the project is configured; a tree outside a checkout says "unknown".
set(TRIVEX_COMMIT unknown)
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} -C ${PROJECT_SOURCE_DIR} rev-parse --show-toplevel
    OUTPUT_VARIABLE _trivex_top RESULT_VARIABLE _trivex_top_result
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  # Only this project's own checkout: a source tarball unpacked inside another repository
  # would otherwise be given that repository's commit.
  if(_trivex_top_result EQUAL 0)
    cmake_path(COMPARE "${_trivex_top}" EQUAL "${PROJECT_SOURCE_DIR}" _trivex_own_checkout)
  endif()
  if(_trivex_own_checkout)
    execute_process(COMMAND ${GIT_EXECUTABLE} -C ${PROJECT_SOURCE_DIR} rev-parse --short=12 HEAD
      OUTPUT_VARIABLE _trivex_commit RESULT_VARIABLE _trivex_commit_result
      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(_trivex_commit_result EQUAL 0 AND _trivex_commit MATCHES "^[0-9a-f]+$")
      set(TRIVEX_COMMIT ${_trivex_commit})
    endif()
  endif()
endif()
set(TRIVEX_VERSION ${PROJECT_VERSION})
configure_file(${CMAKE_CURRENT_LIST_DIR}/build_info.h.in
  ${PROJECT_BINARY_DIR}/generated/build_info.h @ONLY)
add_library(trivex_build_info INTERFACE)
target_include_directories(trivex_build_info INTERFACE
  $<BUILD_INTERFACE:${PROJECT_BINARY_DIR}/generated>)
