# SPDX-License-Identifier: MIT
# The part of the layering that include directories cannot hold, checked at
# build time (cmake -P, from src/CMakeLists.txt) before the library is
# compiled:
#  - no #include in src/ climbs out of its folder ("../") or names an
#    absolute path, which the compiler would resolve without asking the
#    include directories;
#  - c_api.cc, which lies at the root of src/ and so finds every header
#    beside it, includes the public header and exported headers only.
# -DSOURCE_DIR=src -DHEADER_TREE=build/subsystem-headers -DSTAMP=file
cmake_minimum_required(VERSION 3.20)

file(GLOB_RECURSE sources RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/*.h ${SOURCE_DIR}/*.cc)
set(problems)
foreach(source ${sources})
  file(STRINGS ${SOURCE_DIR}/${source} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
  foreach(line ${lines})
    if(NOT line MATCHES "#[ \t]*include[ \t]*[\"<]([^\">]*)[\">]")
      continue()
    endif()
    set(name ${CMAKE_MATCH_1})
    if(name MATCHES "^/" OR name MATCHES "(^|/)\\.\\.(/|$)")
      list(APPEND problems "src/${source}: #include \"${name}\" leaves the include directories")
    elseif(source STREQUAL "c_api.cc" AND line MATCHES "\"" AND NOT name STREQUAL "zarn.h")
      string(REGEX MATCH "^[^/]*" subsystem "${name}")
      if(NOT EXISTS ${HEADER_TREE}/${subsystem}/exported/${name})
        list(APPEND problems "src/c_api.cc: #include \"${name}\" is no exported header")
      endif()
    endif()
  endforeach()
endforeach()

if(problems)
  list(JOIN problems "\n  " text)
  message(FATAL_ERROR "includes across the layers:\n  ${text}")
endif()
file(TOUCH ${STAMP})
