# Cross-compiling the Windows x64 build with MinGW-w64 (posix threads model).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

# The prefix the setup script cross-builds the libraries into.
if(NOT FW_MINGW_PREFIX)
  set(FW_MINGW_PREFIX "$ENV{FW_MINGW_PREFIX}")
endif()
if(NOT FW_MINGW_PREFIX)
  message(FATAL_ERROR "FW_MINGW_PREFIX is not set: run scripts/setup-deps first")
endif()
set(FW_MINGW_PREFIX "${FW_MINGW_PREFIX}" CACHE PATH "Prefix of the cross-built libraries")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES FW_MINGW_PREFIX FW_NO_WINE_EMULATOR)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 "${FW_MINGW_PREFIX}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# An exe that imports only system DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# ctest runs the .exe files through Wine with the build's private prefix (not while the setup
# script cross-builds the libraries, whose configure checks must not start Wine).
if(NOT FW_NO_WINE_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run")
endif()
