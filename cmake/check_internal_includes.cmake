# Fails, naming the file and the line, when a source file includes a header
# under the internal/ folder of a module that the file does not belong to.
#
#   cmake -DDOC=docs/architecture.md -DROOT=. [-DSKIP=folder;folder] -P cmake/check_internal_includes.cmake
#
# Which folders are modules is what the table of the architecture page says
# (DOC, between the markers below; the same table that
# check_module_dependencies.cmake reads). A header "a/b/internal/c/x.h"
# belongs to the internal/ folder of the module that holds "a/b" (the
# table's longest module folder that contains it); only files under that
# module's folder may include it, whatever module of their own they sit in
# (driver-manager/manager.cpp, driver-manager/internal/processor/ and the
# tests beside them may include driver-manager/internal/...; tests/ and
# driver-ui/ may not). Code outside goes through the module's public
# headers (driver-manager/manager.h, driver-manager/supervisor.h, ...).
#
# ROOT is scanned for C and C++ sources and headers, without build folders,
# .git, the demonstration folder, node_modules, and the folders in SKIP
# (relative to ROOT).

cmake_minimum_required(VERSION 3.25)

# The one file allowed to reach into another module's internal/ folder, and
# why. Keep this list as short as the architecture page says it is.
set(allowed_files
  # The composition root: prepares the manager's start from the program's
  # side and checks the local API's listen address with the API's own
  # parser, so that a bad address stops the start before anything runs.
  "driver-ui/manager/manager.cpp"
)

include("${CMAKE_CURRENT_LIST_DIR}/architecture_table.cmake")
set(begin_marker "${QOR_ARCHITECTURE_BEGIN}")
set(end_marker "${QOR_ARCHITECTURE_END}")

if(NOT DOC OR NOT ROOT)
  message(FATAL_ERROR "usage: cmake -DDOC=docs/architecture.md -DROOT=<source folder> [-DSKIP=<folders>] -P ${CMAKE_CURRENT_LIST_FILE}")
endif()
if(NOT EXISTS "${DOC}")
  message(FATAL_ERROR "${DOC} is missing: it holds the table of modules")
endif()
if(NOT IS_DIRECTORY "${ROOT}")
  message(FATAL_ERROR "${ROOT} is no folder")
endif()
set(where "the table of modules in ${DOC}, between ${begin_marker} and ${end_marker}")

# The modules: the first column of the table's rows.
qor_architecture_rows("${DOC}" rows)
set(modules "")
foreach(row IN LISTS rows)
  if(row MATCHES "^\\| *`([^`]+)`")
    list(APPEND modules "${CMAKE_MATCH_1}")
  endif()
endforeach()
if(NOT modules)
  message(FATAL_ERROR "${where} has no rows")
endif()

# The module that holds a folder ("" for the repository's root itself,
# which owns no internal/).
function(module_of folder out)
  qor_module_of("${folder}" "${modules}" module)
  if(module STREQUAL ".")
    set(module "")
  endif()
  set(${out} "${module}" PARENT_SCOPE)
endfunction()

# The files: C and C++ sources and headers under ROOT.
set(patterns "")
foreach(ext h hh hpp c cc cpp cxx mm inc ipp)
  list(APPEND patterns "${ROOT}/*.${ext}")
endforeach()
file(GLOB_RECURSE files RELATIVE "${ROOT}" ${patterns})
list(FILTER files EXCLUDE REGEX "(^|/)(build[^/]*|\\.git|\\.demo|node_modules)/")
foreach(skip IN LISTS SKIP)
  string(REGEX REPLACE "/+$" "" skip "${skip}")
  string(REGEX REPLACE "([][+.*()^$?|\\\\])" "\\\\\\1" skip_re "${skip}")
  list(FILTER files EXCLUDE REGEX "^${skip_re}/")
endforeach()
list(SORT files)

set(problems "")
set(scanned 0)
set(reaching 0)
foreach(file IN LISTS files)
  math(EXPR scanned "${scanned} + 1")
  file(READ "${ROOT}/${file}" text)
  # Most files include nothing internal: look at the lines only when one may.
  if(NOT text MATCHES "#[ \t]*include[ \t]*[<\"][^\">\n]*internal/")
    continue()
  endif()
  # One list item per line: the characters that would join two items (";"
  # inside an item, "\" before the separator, unbalanced brackets) go first.
  string(REGEX REPLACE "[];[\\]" "_" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  set(number 0)
  foreach(line IN LISTS lines)
    math(EXPR number "${number} + 1")
    if(NOT line MATCHES "^[ \t]*#[ \t]*include[ \t]*[<\"]([^\">]*)[\">]")
      continue()
    endif()
    set(header "${CMAKE_MATCH_1}")
    if(NOT header MATCHES "^(.+)/internal/")
      continue()
    endif()
    module_of("${CMAKE_MATCH_1}" owner)
    if(owner STREQUAL "")
      continue()  # not one of ours (a library's own internal headers)
    endif()
    string(FIND "${file}" "${owner}/" at)
    if(at EQUAL 0)
      continue()
    endif()
    math(EXPR reaching "${reaching} + 1")
    if(file IN_LIST allowed_files)
      continue()
    endif()
    get_filename_component(file_folder "${file}" DIRECTORY)
    module_of("${file_folder}" file_module)
    if(file_module STREQUAL "")
      set(file_module "the repository's root")
    endif()
    list(APPEND problems
      "${file}:${number}: includes ${header}, under the internal/ folder of module ${owner}, from module ${file_module}: include a public header of ${owner} instead (or, for a test of that module's code, put the test beside the code). Only files under ${owner}/ may reach into ${owner}/internal/ (see ${where}, and the exceptions listed in ${CMAKE_CURRENT_LIST_FILE})")
  endforeach()
endforeach()

qor_architecture_fail_on("${problems}" "include(s) of another module's internal headers")
list(LENGTH allowed_files allowed_count)
message("internal includes: ${scanned} files under ${ROOT} include no other module's internal headers (${reaching} include(s) from the ${allowed_count} listed exception(s))")
