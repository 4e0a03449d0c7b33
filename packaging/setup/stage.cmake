# Lays out what a package holds (cmake -DCLIENT=<FerroWindVPN.exe> -DCORE_DIR=<folder>
# -DSTAGE=<folder> -DSTRIP=<strip> -DKIND=release|test -P stage.cmake): the client without its
# symbols, mihomo.exe and geodata/ with its four files, as the client finds them beside it.
include(${CMAKE_CURRENT_LIST_DIR}/core_folder.cmake)
fw_core_folder_problem("${CORE_DIR}" problem)
if(problem)
  message(FATAL_ERROR "${problem}")
endif()
# The kind was fixed at configure time from the marker; a folder that changed since then is
# not packaged under the wrong name.
if(EXISTS "${CORE_DIR}/${FW_STAND_IN_MARKER}" AND NOT KIND STREQUAL "test")
  message(FATAL_ERROR "FW_CORE_DIR (${CORE_DIR}) holds the stand-in core of the tests"
                      " (${FW_STAND_IN_MARKER}): it is never packaged as a release.")
endif()
if(NOT EXISTS "${CORE_DIR}/${FW_STAND_IN_MARKER}" AND KIND STREQUAL "test")
  message(FATAL_ERROR "${CORE_DIR} is not the stand-in core folder of the tests")
endif()
file(REMOVE_RECURSE "${STAGE}")
file(MAKE_DIRECTORY "${STAGE}/geodata")
execute_process(COMMAND "${STRIP}" -o "${STAGE}/FerroWindVPN.exe" "${CLIENT}" RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "could not copy ${CLIENT} to ${STAGE}")
endif()
file(COPY "${CORE_DIR}/mihomo.exe" DESTINATION "${STAGE}")
foreach(name ${FW_GEODATA_FILES})
  file(COPY "${CORE_DIR}/geodata/${name}" DESTINATION "${STAGE}/geodata")
endforeach()
