# Warnings are errors for the project's own targets; third-party code is left alone.
function(fw_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror -Wno-missing-field-initializers)
endfunction()
