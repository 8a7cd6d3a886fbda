# Checks that every include of the product's folders stays within cmake/layers.txt.
#   cmake -DROOT=<source tree> [-DTABLE=<table>] -P cmake/checklayers.cmake
# TABLE defaults to ROOT/cmake/layers.txt. Lists every include that crosses to a folder its line
# does not name and fails if there is one.
cmake_minimum_required(VERSION 3.25)
if(NOT ROOT)
  message(FATAL_ERROR "usage: cmake -DROOT=<source tree> [-DTABLE=<table>] -P checklayers.cmake")
endif()
if(NOT TABLE)
  set(TABLE "${ROOT}/cmake/layers.txt")
endif()
include(${CMAKE_CURRENT_LIST_DIR}/layers.cmake)
corvela_read_layers("${TABLE}")
corvela_check_layers("${ROOT}" violations)
if(violations)
  list(LENGTH violations count)
  string(REPLACE ";" "\n  " listed "${violations}")
  message(FATAL_ERROR "${count} include(s) against ${TABLE}:\n  ${listed}")
endif()
message(STATUS "Includes follow ${TABLE}")
