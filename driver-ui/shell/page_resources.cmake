# Builds the C source of the resource bundle that carries the page inside
# the binary: every file of the page folder under /qor/page/ and the shell's
# injected script under /qor/shell/. Run at build time, because the built
# page's file names change with their content.
#
#   cmake -DPAGE_DIR=... -DBRIDGE_JS=... -DWORK=... -DOUT=... -DTOOL=glib-compile-resources -P page_resources.cmake
#
# OUT is rewritten only when it changes, so that an unchanged page costs no
# compilation.
foreach(var PAGE_DIR BRIDGE_JS WORK OUT TOOL)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "page_resources.cmake: ${var} is not set")
  endif()
endforeach()
if(NOT EXISTS "${PAGE_DIR}/index.html")
  message(FATAL_ERROR "page folder ${PAGE_DIR} has no index.html")
endif()

file(REMOVE_RECURSE "${WORK}/stage")
file(MAKE_DIRECTORY "${WORK}/stage/page" "${WORK}/stage/shell")
file(COPY "${PAGE_DIR}/" DESTINATION "${WORK}/stage/page")
file(COPY "${BRIDGE_JS}" DESTINATION "${WORK}/stage/shell")

file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${WORK}/stage" "${WORK}/stage/*")
list(SORT files)
set(xml "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<gresources>\n  <gresource prefix=\"/qor\">\n")
foreach(f IN LISTS files)
  string(REPLACE "&" "&amp;" esc "${f}")
  string(REPLACE "<" "&lt;" esc "${esc}")
  string(REPLACE ">" "&gt;" esc "${esc}")
  string(APPEND xml "    <file>${esc}</file>\n")
endforeach()
string(APPEND xml "  </gresource>\n</gresources>\n")
file(WRITE "${WORK}/page.gresource.xml" "${xml}")

execute_process(
  COMMAND "${TOOL}" --generate-source --c-name qor_page --manual-register
          "--sourcedir=${WORK}/stage" "--target=${WORK}/page_resources.c.new" "${WORK}/page.gresource.xml"
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "glib-compile-resources failed (${rc})")
endif()
file(COPY_FILE "${WORK}/page_resources.c.new" "${OUT}" ONLY_IF_DIFFERENT)
