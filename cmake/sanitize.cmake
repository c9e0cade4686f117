# SPDX-License-Identifier: MIT
# zarn_sanitizers: the compile and link options of the sanitizer build that
# ZARN_SANITIZE selects for the whole project, and, in a fuzzing build, the
# coverage instrumentation that guides the fuzzer through the library's code.
add_library(zarn_sanitizers INTERFACE)
if(ZARN_SANITIZE STREQUAL "address")
  target_compile_options(zarn_sanitizers INTERFACE
    -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(zarn_sanitizers INTERFACE -fsanitize=address,undefined)
elseif(ZARN_SANITIZE STREQUAL "thread")
  target_compile_options(zarn_sanitizers INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(zarn_sanitizers INTERFACE -fsanitize=thread)
elseif(NOT ZARN_SANITIZE STREQUAL "none")
  message(FATAL_ERROR "ZARN_SANITIZE must be none, address or thread (got '${ZARN_SANITIZE}')")
endif()
if(ZARN_FUZZ)
  target_compile_options(zarn_sanitizers INTERFACE -fsanitize=fuzzer-no-link)
endif()
# A sanitizer build compiles at -O1 with line tables only (given after the
# build type's flags, so they win): what the sanitizers' reports need, at
# half the compile time of -O2 -g, which matters on a machine of two cores.
if(NOT ZARN_SANITIZE STREQUAL "none")
  target_compile_options(zarn_sanitizers INTERFACE -O1 -g1)
endif()

# zarn_build_flags: warnings and sanitizers together. Every target of the
# project links it, most of them through the library parts they use (the
# internal modules and libzarn.so pass it on within the build tree only).
add_library(zarn_build_flags INTERFACE)
target_link_libraries(zarn_build_flags INTERFACE zarn_warnings zarn_sanitizers)
