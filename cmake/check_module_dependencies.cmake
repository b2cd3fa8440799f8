# Compares the dependencies between the project's targets, as CMake holds
# them (LINKS: the qor_module_links.tsv that qor_write_module_links writes at
# configure time), with the table of allowed module dependencies in the
# architecture page (DOC: docs/architecture.md, between the markers below).
# Fails, naming each forbidden edge and where the table lives, when a target
# depends on a target of a module that its own module may not use.
#
#   cmake -DDOC=docs/architecture.md -DLINKS=build/test/qor_module_links.tsv -P cmake/check_module_dependencies.cmake
#
# The table's rows read
#   | `module/folder` | `allowed`, `modules` | `modules its tests may also use` | ...
# with "—" for none and `*` for every module. A target belongs to the module
# whose folder is the longest prefix of its own folder; a test target (one
# that links GoogleTest or Google Benchmark, or a libFuzzer target) may also
# use the modules of the third column. A module may always use itself.

cmake_minimum_required(VERSION 3.25)

include("${CMAKE_CURRENT_LIST_DIR}/architecture_table.cmake")
set(begin_marker "${QOR_ARCHITECTURE_BEGIN}")
set(end_marker "${QOR_ARCHITECTURE_END}")

if(NOT DOC OR NOT LINKS)
  message(FATAL_ERROR "usage: cmake -DDOC=docs/architecture.md -DLINKS=<build>/qor_module_links.tsv -P ${CMAKE_CURRENT_LIST_FILE}")
endif()
set(where "the table of allowed module dependencies in ${DOC}, between ${begin_marker} and ${end_marker}")
if(NOT EXISTS "${LINKS}")
  message(FATAL_ERROR "${LINKS} is missing: configure the build folder again (cmake -S . -B <build>)")
endif()
if(NOT EXISTS "${DOC}")
  message(FATAL_ERROR "${DOC} is missing: it holds the table of allowed module dependencies")
endif()

# The table: the lines between the markers.
qor_architecture_rows("${DOC}" rows)

set(modules "")
set(problems "")
foreach(row IN LISTS rows)
  if(NOT row MATCHES "^\\| *`")
    continue()  # the header, its rule, blank lines
  endif()
  string(REPLACE "|" ";" cells "${row}")
  list(LENGTH cells n)
  if(n LESS 4)
    list(APPEND problems "a row of ${where} has fewer than three columns: ${row}")
    continue()
  endif()
  list(GET cells 1 module_cell)
  list(GET cells 2 allowed_cell)
  list(GET cells 3 tests_cell)
  string(REGEX MATCHALL "`[^`]+`" module "${module_cell}")
  list(LENGTH module count)
  if(NOT count EQUAL 1)
    list(APPEND problems "a row of ${where} names ${count} modules in its first column: ${row}")
    continue()
  endif()
  string(REPLACE "`" "" module "${module}")
  if(module IN_LIST modules)
    list(APPEND problems "module ${module} has two rows in ${where}")
    continue()
  endif()
  list(APPEND modules "${module}")
  foreach(column allowed tests)
    string(REGEX MATCHALL "`[^`]+`" names "${${column}_cell}")
    string(REPLACE "`" "" names "${names}")
    set(allowed_${column}_${module} "${names}")
  endforeach()
endforeach()
if(NOT modules)
  message(FATAL_ERROR "${where} has no rows")
endif()

# A misspelt module in an allowance would allow nothing and hide the typo.
foreach(module IN LISTS modules)
  foreach(column allowed tests)
    foreach(name IN LISTS allowed_${column}_${module})
      if(NOT name STREQUAL "*" AND NOT name IN_LIST modules)
        list(APPEND problems "module ${module} is allowed ${name}, which is no module of ${where}")
      endif()
    endforeach()
  endforeach()
endforeach()

file(STRINGS "${LINKS}" links)
set(checked 0)
foreach(line IN LISTS links)
  string(REPLACE "\t" ";" f "${line}")
  list(LENGTH f n)
  if(NOT n EQUAL 6)
    list(APPEND problems "${LINKS}: a line that is not target, kind, folder, dependency, folder, how: ${line}")
    continue()
  endif()
  list(GET f 0 target)
  list(GET f 1 kind)
  list(GET f 2 target_folder)
  list(GET f 3 dep)
  list(GET f 4 dep_folder)
  list(GET f 5 how)
  qor_module_of("${target_folder}" "${modules}" from_module)
  qor_module_of("${dep_folder}" "${modules}" to_module)
  if(from_module STREQUAL "")
    list(APPEND problems "target ${target} (${target_folder}) belongs to no module of ${where}: add a row for its folder")
    continue()
  endif()
  if(to_module STREQUAL "")
    list(APPEND problems "target ${dep} (${dep_folder}) belongs to no module of ${where}: add a row for its folder")
    continue()
  endif()
  math(EXPR checked "${checked} + 1")
  if(from_module STREQUAL to_module)
    continue()
  endif()
  set(ok "${allowed_allowed_${from_module}}")
  if(kind STREQUAL "test")
    list(APPEND ok ${allowed_tests_${from_module}})
  endif()
  if("*" IN_LIST ok OR to_module IN_LIST ok)
    continue()
  endif()
  if(how STREQUAL "order")
    set(what "is built after (add_dependencies)")
  else()
    set(what "links")
  endif()
  if(kind STREQUAL "test")
    set(what "${what}, in a test,")
  endif()
  list(APPEND problems
    "forbidden dependency: ${from_module} -> ${to_module}: target ${target} (${target_folder}) ${what} ${dep} (${dep_folder}), which ${where} does not allow. Remove the dependency, or change the table (and the picture beside it) if the layering changes on purpose.")
endforeach()

qor_architecture_fail_on("${problems}" "problem(s) with the module dependencies")
list(LENGTH modules module_count)
message("module dependencies: ${checked} dependencies between targets agree with the ${module_count} modules of ${DOC}")
