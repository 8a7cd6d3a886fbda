# The include checker (cmake/checklayers.cmake) on a small tree of its own: the tree as written
# passes, and each forbidden include added to it fails the check, named by file and include.
#   cmake -DCHECKER=<checklayers.cmake> -DWORK=<scratch directory> -P checklayerstest.cmake
cmake_minimum_required(VERSION 3.25)

# base/ at the bottom, core/ above it, gui/ on top; base/entry.cpp, the program, may use gui/.
# core/low/ is a layer of its own below core/: core may use it, gui may not.
function(write_tree)
  file(REMOVE_RECURSE "${WORK}")
  file(WRITE "${WORK}/cmake/layers.txt" "# fixture\nbase\nbase/entry.cpp  gui   # the program\ncore/low  base\ncore  base core/low\ngui   base core\n")
  file(WRITE "${WORK}/core/low/disk.h" "#pragma once\n#include \"base/settings.h\"\n#include \"core/low/disk_detail.h\"\n")
  file(WRITE "${WORK}/core/low/disk_detail.h" "#pragma once\n")
  file(WRITE "${WORK}/core/job.cpp" "#include \"core/job.h\"\n#include \"core/low/disk.h\"\n")
  file(WRITE "${WORK}/base/settings.h" "#pragma once\n#include <string>\n")
  file(WRITE "${WORK}/base/settings.cpp" "#include \"base/settings.h\"\n#include \"settings_local.h\"\n")
  file(WRITE "${WORK}/base/entry.cpp" "#include \"base/settings.h\"\n#include \"gui/window.h\"\n")
  file(WRITE "${WORK}/core/job.h" "#pragma once\n#include \"base/settings.h\"\n")
  file(WRITE "${WORK}/gui/window.h" "#pragma once\n#include \"core/job.h\"\n#include <gui/not_ours.h>\n")
  file(WRITE "${WORK}/gui/sub/panel.cpp" "#include \"gui/window.h\"\n")
  file(WRITE "${WORK}/docs/notes.h" "#include \"gui/window.h\"\n")
endfunction()

# Runs the checker on the tree; EXPECT is "pass" or the text the failure must show.
function(check what expect)
  execute_process(COMMAND ${CMAKE_COMMAND} -DROOT=${WORK} -P ${CHECKER}
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(expect STREQUAL "pass")
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "${what}: the check failed, but should pass:\n${out}${err}")
    endif()
  else()
    if(status EQUAL 0)
      message(FATAL_ERROR "${what}: the check passed, but should fail:\n${out}${err}")
    endif()
    string(FIND "${err}" "${expect}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "${what}: the failure does not name \"${expect}\":\n${err}")
    endif()
  endif()
  message(STATUS "ok: ${what}")
endfunction()

write_tree()
check("tree as written" pass)

file(APPEND "${WORK}/base/settings.cpp" "#include \"gui/window.h\"\n")
check("bottom folder includes the top one" "base/settings.cpp: #include \"gui/window.h\": base may include from (no other folder)")

write_tree()
file(APPEND "${WORK}/core/job.h" "  #  include \"gui/window.h\" // spaced\n")
check("upward include written with spaces" "core/job.h:   #  include \"gui/window.h\": core may include from base")

write_tree()
file(APPEND "${WORK}/gui/sub/panel.cpp" "#include \"docs/notes.h\"\n")
check("include of a folder the table does not name" "gui/sub/panel.cpp: #include \"docs/notes.h\": gui may include from base core")

write_tree()
file(WRITE "${WORK}/base/other.cpp" "#include \"gui/window.h\"\n")
check("a file's own line does not cover its neighbours" "base/other.cpp: #include \"gui/window.h\"")

write_tree()
file(APPEND "${WORK}/core/low/disk.h" "#include \"core/job.h\"\n")
check("sub-folder includes the folder above it" "core/low/disk.h: #include \"core/job.h\": core/low may include from base")

write_tree()
file(APPEND "${WORK}/gui/window.h" "#include \"core/low/disk.h\"\n")
check("a folder's line does not cover its sub-folder" "gui/window.h: #include \"core/low/disk.h\": gui may include from base core")

file(REMOVE_RECURSE "${WORK}")
