# The rows of the architecture page's table of modules (docs/architecture.md,
# between the markers), one list item per line, for the scripts that check
# the code against it. A cell's own ";" becomes "," so that it cannot split
# a row.
#
#   qor_architecture_rows(<doc> <out-var>)
#
# Stops with an error naming the markers when the table is not there.

set(QOR_ARCHITECTURE_BEGIN "<!-- allowed-dependencies:begin -->")
set(QOR_ARCHITECTURE_END "<!-- allowed-dependencies:end -->")

function(qor_architecture_rows doc out)
  file(READ "${doc}" text)
  string(FIND "${text}" "${QOR_ARCHITECTURE_BEGIN}" at_begin)
  string(FIND "${text}" "${QOR_ARCHITECTURE_END}" at_end)
  if(at_begin EQUAL -1 OR at_end EQUAL -1 OR at_end LESS at_begin)
    message(FATAL_ERROR "${doc} has no table of modules between ${QOR_ARCHITECTURE_BEGIN} and ${QOR_ARCHITECTURE_END}")
  endif()
  string(LENGTH "${QOR_ARCHITECTURE_BEGIN}" marker_length)
  math(EXPR from "${at_begin} + ${marker_length}")
  math(EXPR length "${at_end} - ${from}")
  string(SUBSTRING "${text}" ${from} ${length} table)
  string(REPLACE ";" "," table "${table}")
  string(REPLACE "\n" ";" rows "${table}")
  set(${out} "${rows}" PARENT_SCOPE)
endfunction()

# The module that holds a folder: the longest of `modules` (module folders,
# "." for the repository's root) that contains it; "." when only the root
# does.
#
#   qor_module_of(<folder> <modules> <out-var>)
function(qor_module_of folder modules out)
  set(best "")
  set(best_length -1)
  foreach(module IN LISTS modules)
    string(FIND "${folder}/" "${module}/" at)
    if(at EQUAL 0 OR module STREQUAL ".")
      string(LENGTH "${module}" l)
      if(module STREQUAL ".")
        set(l 0)
      endif()
      if(l GREATER best_length)
        set(best "${module}")
        set(best_length ${l})
      endif()
    endif()
  endforeach()
  set(${out} "${best}" PARENT_SCOPE)
endfunction()

# Prints each of `problems` (a list) and fails with their count and `what`;
# nothing when the list is empty.
function(qor_architecture_fail_on problems what)
  if(NOT problems)
    return()
  endif()
  list(LENGTH problems count)
  foreach(p IN LISTS problems)
    message("${p}")
  endforeach()
  message(FATAL_ERROR "${count} ${what}; see above")
endfunction()
