# Windows: the system DLLs that are not KnownDLLs and that the window does not need to appear are
# delay-loaded: each is loaded at the first call into it, after the program has confined the
# DLL search to the system directory (main_windows.cpp), instead of before any of its code runs,
# when the loader searches the program's own folder first. The window of a locked client also
# comes up sooner and smaller without them (bcrypt brings the TLS library of Wine with it).
#
# For each DLL a delay-import library of the same name (lib<name>.a) is made at configure time
# from the toolchain's own import library, in a folder searched before the toolchain's, so every
# `-l<name>` of the build, the cross-built libraries' included, links the delayed imports.
set(fw_delay_loaded_dlls bcrypt crypt32 iphlpapi)

if(WIN32)
  get_filename_component(fw_tool_dir "${CMAKE_CXX_COMPILER}" DIRECTORY)
  get_filename_component(fw_tool_name "${CMAKE_CXX_COMPILER}" NAME)
  string(REGEX REPLACE "g\\+\\+.*$" "" fw_tool_prefix "${fw_tool_name}")
  find_program(FW_NM NAMES "${fw_tool_prefix}nm" HINTS "${fw_tool_dir}" REQUIRED)
  find_program(FW_DLLTOOL NAMES "${fw_tool_prefix}dlltool" HINTS "${fw_tool_dir}" REQUIRED)
  set(fw_delay_dir "${CMAKE_BINARY_DIR}/delay-load")
  file(MAKE_DIRECTORY "${fw_delay_dir}")

  foreach(name IN LISTS fw_delay_loaded_dlls)
    execute_process(COMMAND "${CMAKE_CXX_COMPILER}" -print-file-name=lib${name}.a
                    OUTPUT_VARIABLE import_lib OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT EXISTS "${import_lib}")
      message(FATAL_ERROR "no import library lib${name}.a in the toolchain")
    endif()
    execute_process(COMMAND "${FW_NM}" -g --defined-only "${import_lib}"
                    OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "${FW_NM} failed on ${import_lib}")
    endif()
    # The import thunks name every export: "__imp_<export>".
    string(REGEX MATCHALL "__imp_[A-Za-z0-9_@?$]+" thunks "${symbols}")
    list(TRANSFORM thunks REPLACE "^__imp_" "")
    list(REMOVE_DUPLICATES thunks)
    list(SORT thunks)
    list(JOIN thunks "\n" exports)
    file(WRITE "${fw_delay_dir}/${name}.def" "LIBRARY ${name}.dll\nEXPORTS\n${exports}\n")
    execute_process(COMMAND "${FW_DLLTOOL}" -d "${fw_delay_dir}/${name}.def" -D "${name}.dll"
                            -y "${fw_delay_dir}/lib${name}.a"
                    RESULT_VARIABLE rc ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "${FW_DLLTOOL} could not make the delay-import library of ${name}: ${err}")
    endif()
  endforeach()

  # Searched before the toolchain's libraries; the loader's helper (toolchain's delayimp) last on
  # every link line, after the delayed imports that call it.
  link_directories(BEFORE "${fw_delay_dir}")
  string(APPEND CMAKE_CXX_STANDARD_LIBRARIES " -ldelayimp")
  string(APPEND CMAKE_C_STANDARD_LIBRARIES " -ldelayimp")
endif()
