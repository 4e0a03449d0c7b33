# Assembles a core folder for tests and the demo (cmake -DCORE=<core-double.exe> -DOUT=<folder>
# -DSTRIP=<strip> -P make_test_core.cmake): the stand-in core as mihomo.exe, placeholder geodata
# and the marker that names every package made from it a test package.
include(${CMAKE_CURRENT_LIST_DIR}/core_folder.cmake)
file(REMOVE_RECURSE "${OUT}")
file(MAKE_DIRECTORY "${OUT}/geodata")
execute_process(COMMAND "${STRIP}" -o "${OUT}/mihomo.exe" "${CORE}" RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "could not copy ${CORE} to ${OUT}/mihomo.exe")
endif()
foreach(name ${FW_GEODATA_FILES})
  file(WRITE "${OUT}/geodata/${name}" "placeholder geodata of a test package, not for use\n")
endforeach()
file(WRITE "${OUT}/${FW_STAND_IN_MARKER}"
     "This folder holds the stand-in core of the tests and placeholder geodata.\n"
     "A package made from it is a test package and must never be released.\n")
