# SPDX-License-Identifier: MIT
# zarn_warnings: the warnings every target of the project is built with, as
# errors with ZARN_WERROR. Targets get it through zarn_build_flags (below, in
# sanitize.cmake); one that must stay free of sanitizers links this alone.
add_library(zarn_warnings INTERFACE)
target_compile_options(zarn_warnings INTERFACE -Wall -Wextra)
if(ZARN_WERROR)
  target_compile_options(zarn_warnings INTERFACE -Werror)
  # g++ 12 at -O3 reports false overlaps inside std::string's own code
  # (GCC bug 105329); keep the warning visible but not fatal.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(zarn_warnings INTERFACE $<$<COMPILE_LANGUAGE:CXX>:-Wno-error=restrict>)
  endif()
endif()
