# Writes the simple case folding table (status C and S of CaseFolding.txt) as C++ initialisers
# "{0xFROM, 0xTO}," in code point order, for src/base/utf8.cpp.
#   cmake -DINPUT=/usr/share/unicode/CaseFolding.txt -DOUTPUT=case_folding.inc -P case_folding.cmake
if(NOT EXISTS "${INPUT}")
  message(FATAL_ERROR "case folding data not found: ${INPUT} (Debian package unicode-data)")
endif()

file(STRINGS "${INPUT}" lines REGEX "^[0-9A-F]+; [CS]; [0-9A-F]+;")
file(STRINGS "${INPUT}" version LIMIT_COUNT 1 REGEX "^# CaseFolding-")
string(REGEX REPLACE "^# " "" version_text "${version}")

set(body "")
set(count 0)
foreach(line IN LISTS lines)
  if(NOT line MATCHES "^([0-9A-F]+); [CS]; ([0-9A-F]+);")
    message(FATAL_ERROR "unexpected line in ${INPUT}: ${line}")
  endif()
  string(APPEND body "{0x${CMAKE_MATCH_1}, 0x${CMAKE_MATCH_2}},\n")
  math(EXPR count "${count} + 1")
endforeach()

# Unicode 15 has about 1400 such mappings; far fewer means the file is not what we expect.
if(count LESS 1000)
  message(FATAL_ERROR "only ${count} simple case foldings found in ${INPUT}")
endif()

file(WRITE "${OUTPUT}.tmp" "// Generated from ${version_text} by cmake/case_folding.cmake; do not edit.\n${body}")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
