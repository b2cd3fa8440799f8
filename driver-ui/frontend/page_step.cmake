# One step of the page's build, run with `cmake -P`: install, build or test.
# Every build folder shares the one node_modules of the source tree, so the
# steps take a lock: two builds at once must not reinstall it under each other.
#   -DSTEP=install|build|test -DNPM=<npm> -DSRC=<frontend folder> [-DOUT=<dist>]

file(LOCK ${SRC}/.build.lock GUARD PROCESS TIMEOUT 1200 RESULT_VARIABLE lock_error)
if(lock_error)
  message(FATAL_ERROR "page: cannot lock ${SRC}/.build.lock: ${lock_error}")
endif()

function(run what)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY ${SRC} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "page: ${what} failed (${rc})")
  endif()
endfunction()

if(STEP STREQUAL "install")
  # npm records what it installed; when that is newer than the lock, another
  # build folder has just installed this very lock.
  set(installed ${SRC}/node_modules/.package-lock.json)
  if(EXISTS ${installed} AND NOT ${SRC}/package-lock.json IS_NEWER_THAN ${installed}
     AND NOT ${SRC}/package.json IS_NEWER_THAN ${installed})
    return()
  endif()
  run("npm ci" ${NPM} ci --no-audit --no-fund --loglevel=error)
elseif(STEP STREQUAL "build")
  run("vite build" ${NPM} run --silent build -- --outDir ${OUT} --emptyOutDir --logLevel warn)
elseif(STEP STREQUAL "test")
  run("vitest" ${NPM} run --silent test)
else()
  message(FATAL_ERROR "page: unknown step '${STEP}'")
endif()
