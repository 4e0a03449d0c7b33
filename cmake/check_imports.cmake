# Fails when a Windows executable statically imports a DLL that is neither a KnownDLL nor one
# of the system DLLs allowed below. Windows resolves a static import that is not a KnownDLL by
# searching the program's own folder first, before any code of the program runs, so
# SetDefaultDllDirectories cannot protect it: every such DLL is a name a user who can write to
# the program's folder could plant. Each one allowed here is a system DLL looked at on purpose.
#
#   cmake -DOBJDUMP=<objdump> -DLIST=<file with one executable a line> -P check_imports.cmake

# HKLM\SYSTEM\CurrentControlSet\Control\Session Manager\KnownDLLs of Windows 10 and 11: always
# mapped from the system directory. ntdll and kernelbase load before any search.
set(known_dlls
  advapi32.dll clbcatq.dll combase.dll comdlg32.dll coml2.dll difxapi.dll gdi32.dll gdiplus.dll
  imagehlp.dll imm32.dll kernel32.dll msctf.dll msvcrt.dll normaliz.dll nsi.dll ole32.dll
  oleaut32.dll psapi.dll rpcrt4.dll sechost.dll setupapi.dll shcore.dll shell32.dll shlwapi.dll
  user32.dll wldap32.dll ws2_32.dll ntdll.dll kernelbase.dll)

# System DLLs that are not KnownDLLs, imported on purpose. They are safe only while the program's
# folder is writable by administrators alone (the installer's Program Files folder).
#   comctl32: v6 through the manifest's activation context (WinSxS, not the search order);
#   uxtheme: the theme of the native controls.
# bcrypt, crypt32 and iphlpapi are delay-loaded (delay_load.cmake): loaded from the system
# directory once the program has confined the search, so a static import of them is refused.
set(allowed_system_dlls comctl32.dll uxtheme.dll)

cmake_minimum_required(VERSION 3.25)

if(NOT OBJDUMP OR NOT LIST)
  message(FATAL_ERROR "usage: cmake -DOBJDUMP=<objdump> -DLIST=<file> -P check_imports.cmake")
endif()
file(STRINGS "${LIST}" executables)
if(NOT executables)
  message(FATAL_ERROR "no executables listed in ${LIST}")
endif()

set(refused "")
foreach(exe IN LISTS executables)
  execute_process(COMMAND "${OBJDUMP}" -p "${exe}" OUTPUT_VARIABLE dump RESULT_VARIABLE rc
                  ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${OBJDUMP} -p ${exe} failed: ${err}")
  endif()
  string(REGEX MATCHALL "DLL Name: [^\r\n]+" imports "${dump}")
  foreach(line IN LISTS imports)
    string(REPLACE "DLL Name: " "" dll "${line}")
    string(STRIP "${dll}" dll)
    string(TOLOWER "${dll}" dll)
    if(NOT dll IN_LIST known_dlls AND NOT dll IN_LIST allowed_system_dlls)
      list(APPEND refused "${exe}: ${dll}")
    endif()
  endforeach()
endforeach()

if(refused)
  list(JOIN refused "\n  " text)
  message(FATAL_ERROR "static imports that are neither KnownDLLs nor allowed system DLLs:\n  ${text}")
endif()
list(LENGTH executables count)
message(STATUS "${count} executables import only KnownDLLs and allowed system DLLs")
