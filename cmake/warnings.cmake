# Warnings for every target of the project.
add_compile_options(-Wall -Wextra)
if(ZARN_WERROR)
  add_compile_options(-Werror)
  # g++ 12 at -O3 reports false overlaps inside std::string's own code
  # (GCC bug 105329); keep the warning visible but not fatal.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-error=restrict>)
  endif()
endif()
