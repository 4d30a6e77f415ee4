# Run at every build (cmake -P): writes the header with the version and the
# source revision, touching it only when its text changes, so that only the
# programs' main files rebuild after a commit.
#   -DSOURCE_DIR=... -DOUTPUT=... -DVERSION=...
set(revision "unknown")
find_package(Git QUIET)
if(GIT_FOUND AND EXISTS "${SOURCE_DIR}/.git")
  execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${SOURCE_DIR}" rev-parse --short=12 HEAD
    OUTPUT_VARIABLE head OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed ERROR_QUIET)
  if(NOT failed AND head)
    set(revision "${head}")
    # Tracked files changed since that commit: the build is not that commit.
    execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${SOURCE_DIR}" diff --quiet HEAD --
      RESULT_VARIABLE dirty ERROR_QUIET)
    if(dirty)
      set(revision "${revision}-modified")
    endif()
  endif()
endif()
set(text "#pragma once\n// Written by the build (cmake/WriteRevision.cmake).\n#define SKYVANE_VERSION \"${VERSION}\"\n#define SKYVANE_REVISION \"${revision}\"\n")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT "${old}" STREQUAL "${text}")
  file(WRITE "${OUTPUT}" "${text}")
endif()
