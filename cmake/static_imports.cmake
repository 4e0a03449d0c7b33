# fw_check_static_imports(): one ctest test over every executable of the Windows build, that its
# static imports are KnownDLLs or allowed system DLLs (cmake/check_imports.cmake). Targets with
# the property FW_IMPORTS_CHECKED set to OFF are left out (the check's own negative case).
function(fw_collect_executables dir out)
  set(found "")
  get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    get_target_property(checked ${target} FW_IMPORTS_CHECKED)
    if(type STREQUAL "EXECUTABLE" AND NOT checked STREQUAL "OFF")
      list(APPEND found ${target})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    fw_collect_executables("${sub}" more)
    list(APPEND found ${more})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

function(fw_check_static_imports)
  find_program(FW_OBJDUMP x86_64-w64-mingw32-objdump REQUIRED)
  fw_collect_executables("${PROJECT_SOURCE_DIR}" executables)
  set(content "")
  foreach(target IN LISTS executables)
    string(APPEND content "$<TARGET_FILE:${target}>\n")
  endforeach()
  set(list "${PROJECT_BINARY_DIR}/static_imports.txt")
  file(GENERATE OUTPUT "${list}" CONTENT "${content}")
  add_test(NAME windows_static_imports
           COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${FW_OBJDUMP} -DLIST=${list}
                   -P ${PROJECT_SOURCE_DIR}/cmake/check_imports.cmake)
endfunction()

# fw_check_static_imports_refuses(target dll): the check run on `target` alone must name `dll`
# as refused.
function(fw_check_static_imports_refuses target dll)
  set_target_properties(${target} PROPERTIES FW_IMPORTS_CHECKED OFF)
  set(list "${CMAKE_CURRENT_BINARY_DIR}/${target}_imports.txt")
  file(GENERATE OUTPUT "${list}" CONTENT "$<TARGET_FILE:${target}>\n")
  find_program(FW_OBJDUMP x86_64-w64-mingw32-objdump REQUIRED)
  add_test(NAME ${target}_imports_refused
           COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${FW_OBJDUMP} -DLIST=${list}
                   -P ${PROJECT_SOURCE_DIR}/cmake/check_imports.cmake)
  set_tests_properties(${target}_imports_refused PROPERTIES
    PASS_REGULAR_EXPRESSION "neither KnownDLLs nor allowed system DLLs:.*${target}.exe: ${dll}")
endfunction()
