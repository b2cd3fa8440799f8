# Helpers shared by every module's CMakeLists.txt.

# Adds each listed module folder. A listed folder without a CMakeLists.txt
# stops the configure step: a misspelt or missing module must not quietly
# drop out of the build and take its tests with it.
function(qor_add_subdirectories)
  foreach(dir IN LISTS ARGN)
    if(NOT EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt")
      message(FATAL_ERROR "listed module folder ${CMAKE_CURRENT_SOURCE_DIR}/${dir} does not exist or has no CMakeLists.txt")
    endif()
    add_subdirectory(${dir})
  endforeach()
endfunction()

# Stops the configure step when a listed source file does not exist.
function(qor_require_sources)
  foreach(src IN LISTS ARGN)
    if(NOT IS_ABSOLUTE "${src}")
      set(src "${CMAKE_CURRENT_SOURCE_DIR}/${src}")
    endif()
    if(NOT EXISTS "${src}")
      message(FATAL_ERROR "missing source ${src}")
    endif()
  endforeach()
endfunction()

# qor_module(NAME SOURCES a.cpp b.cpp DEPS other_lib ...)
# One static library per module; includes are written from the repository
# root ("libs/ini/ini.h").
function(qor_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  qor_require_sources(${ARG_SOURCES})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} Threads::Threads)
endfunction()

# qor_test(NAME SOURCES a_test.cpp DEPS lib ... [LABELS l1 l2] [TIMEOUT s])
# A GoogleTest executable registered with CTest, one CTest case per test.
function(qor_test name)
  if(NOT QOR_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT;COST" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  # CTest starts the costliest tests first; without a run of its own to go
  # by (a fresh clone), that is this figure. The long whole-program tests
  # give a higher one, so that they are not the last ones left running.
  if(NOT ARG_COST)
    set(ARG_COST 0)
  endif()
  qor_require_sources(${ARG_SOURCES})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}" COST ${ARG_COST}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
endfunction()

# qor_benchmark(NAME SOURCES a_bench.cpp DEPS lib ...): a Google Benchmark
# executable; never part of the test run.
function(qor_benchmark name)
  if(NOT QOR_BUILD_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  qor_require_sources(${ARG_SOURCES})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark Threads::Threads)
endfunction()

# qor_fuzzer(NAME SOURCES a_fuzz.cpp DEPS lib ... CORPUS seeds/folder): a
# libFuzzer executable with its committed seed corpus; built only with
# QOR_FUZZ, run by scripts/fuzz.
function(qor_fuzzer name)
  if(NOT QOR_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "CORPUS" "SOURCES;DEPS" ${ARGN})
  qor_require_sources(${ARG_SOURCES})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} Threads::Threads)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set(corpus "")
  if(ARG_CORPUS)
    set(corpus "${CMAKE_CURRENT_SOURCE_DIR}/${ARG_CORPUS}")
  endif()
  set_property(GLOBAL APPEND PROPERTY QOR_FUZZERS "$<TARGET_FILE:${name}>\t${corpus}")
  set_property(GLOBAL APPEND PROPERTY QOR_FUZZER_TARGETS ${name})
endfunction()

# Writes <build>/fuzzers.tsv: one line per fuzzer, its executable and its
# seed corpus, for scripts/fuzz; target qor_fuzzers builds them all (and
# only what they link).
function(qor_write_fuzzer_list)
  get_property(fuzzers GLOBAL PROPERTY QOR_FUZZERS)
  list(JOIN fuzzers "\n" content)
  file(GENERATE OUTPUT "${CMAKE_BINARY_DIR}/fuzzers.tsv" CONTENT "${content}\n")
  get_property(targets GLOBAL PROPERTY QOR_FUZZER_TARGETS)
  add_custom_target(qor_fuzzers)
  if(targets)
    add_dependencies(qor_fuzzers ${targets})
  endif()
endfunction()

# qor_gcc12_string_restrict(file ...): GCC 12's optimiser reports short
# std::string assignments and appends as overlapping copies (-Wrestrict, GCC
# bug 105329, fixed in GCC 13). The warning comes from inside libstdc++'s
# char_traits, where no pragma at our call site reaches it, so it is turned
# off for the files that meet it, with GCC 12 only.
function(qor_gcc12_string_restrict)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    set_source_files_properties(${ARGN} PROPERTIES COMPILE_OPTIONS -Wno-restrict)
  endif()
endfunction()

# Writes <build>/qor_module_links.tsv: one line per dependency between two
# targets of the project, as CMake holds it once every module has been read
# (target_link_libraries, and add_dependencies for build order), with the
# folder of each side and whether the dependent target is a test (it links
# GoogleTest or Google Benchmark, or is a libFuzzer target). The test
# architecture_dependencies compares these lines with the table of allowed
# module dependencies in docs/architecture.md. Imported targets (OpenSSL::SSL,
# PkgConfig::...) and plain library names (dl) are outside the project and
# left out.
function(qor_write_module_links)
  set(lines "")
  set(dirs "${PROJECT_SOURCE_DIR}")
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subdirs})
    get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
    foreach(t IN LISTS targets)
      _qor_target_folder(${t} from)
      get_target_property(type ${t} TYPE)
      set(kind product)
      set(deps "")
      set(order "")
      if(NOT type STREQUAL "INTERFACE_LIBRARY")
        get_target_property(deps ${t} LINK_LIBRARIES)
        get_target_property(options ${t} LINK_OPTIONS)
        if(options MATCHES "-fsanitize=fuzzer")
          set(kind test)
        endif()
      endif()
      get_target_property(interface ${t} INTERFACE_LINK_LIBRARIES)
      get_target_property(order ${t} MANUALLY_ADDED_DEPENDENCIES)
      foreach(var deps interface order)
        if(NOT ${var})
          set(${var} "")
        endif()
      endforeach()
      if(deps MATCHES "(^|;)(GTest::|benchmark::)")
        set(kind test)
      endif()
      set(seen "")
      foreach(how link order)
        if(how STREQUAL "link")
          set(names ${deps} ${interface})
        else()
          set(names ${order})
        endif()
        foreach(d IN LISTS names)
          # A private dependency of a static library shows in its interface
          # as $<LINK_ONLY:name>.
          string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" d "${d}")
          if(NOT TARGET "${d}" OR "${d}" IN_LIST seen)
            continue()
          endif()
          get_target_property(imported ${d} IMPORTED)
          if(imported)
            continue()
          endif()
          list(APPEND seen "${d}")
          _qor_target_folder(${d} to)
          string(APPEND lines "${t}\t${kind}\t${from}\t${d}\t${to}\t${how}\n")
        endforeach()
      endforeach()
    endforeach()
  endwhile()
  # Written only when it changed, so that a configure that changes nothing
  # touches nothing.
  file(WRITE "${CMAKE_BINARY_DIR}/CMakeFiles/qor_module_links.tsv" "${lines}")
  configure_file("${CMAKE_BINARY_DIR}/CMakeFiles/qor_module_links.tsv" "${CMAKE_BINARY_DIR}/qor_module_links.tsv"
                 COPYONLY)
endfunction()

# The folder of target `t` relative to the project's root ("." for the root).
function(_qor_target_folder t out)
  get_target_property(dir ${t} SOURCE_DIR)
  file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}" "${dir}")
  if(rel STREQUAL "")
    set(rel ".")
  endif()
  set(${out} "${rel}" PARENT_SCOPE)
endfunction()
