# Warnings are errors for the project's own targets; third-party code is left alone.
function(fw_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror -Wno-missing-field-initializers)
  # GCC 12 reports false -Wrestrict overlaps inside libstdc++'s inlined std::string code at -O2
  # and above (GCC bug 105329); the warning is kept for every other compiler.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE -Wno-restrict)
  endif()
endfunction()
