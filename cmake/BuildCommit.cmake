# Writes the checkout's commit as a header for the daemon's --version, run at
# every build (cmake -DSOURCE_DIR=... -DOUTPUT=... -P BuildCommit.cmake). The
# header is rewritten only when the text changes, so an unchanged checkout
# recompiles nothing. Outside a Git checkout the commit is empty.
set(commit "")
find_package(Git QUIET)
if(GIT_FOUND)
  # --exclude='*' leaves no tag to describe with: the abbreviated commit, and
  # -dirty when the tracked files differ from it.
  execute_process(
    COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} describe --always --dirty --abbrev=12 --exclude=*
    OUTPUT_VARIABLE commit
    OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_QUIET
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    set(commit "")
  endif()
endif()
set(text "#pragma once\n#define DADID_BUILD_COMMIT \"${commit}\"\n")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
else()
  set(old "")
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUTPUT} "${text}")
endif()
