# What a core folder must hold for packaging: mihomo.exe and the geodata folder with its four
# files, none of them empty (the client refuses empty geodata). Included by the configure step
# and by the staging script at build time.
set(FW_GEODATA_FILES GeoSite.dat GeoIP.dat geoip.metadb ASN.mmdb)
# Written only into the folder that fw_test_core assembles from the stand-in core: a package
# made from a folder holding it is a test package and is named as one.
set(FW_STAND_IN_MARKER "stand-in-core.txt")

# fw_core_folder_problem(dir out): sets `out` to why `dir` cannot be packaged, or to "".
function(fw_core_folder_problem dir out)
  set(hint "FW_CORE_DIR must name a folder holding mihomo.exe and geodata/ with"
           " GeoSite.dat, GeoIP.dat, geoip.metadb and ASN.mmdb: configure with"
           " -DFW_CORE_DIR=<folder>. The target fw_test_setup makes a test package from the"
           " stand-in core instead.")
  string(JOIN "" hint ${hint})
  if("${dir}" STREQUAL "")
    set(${out} "FW_CORE_DIR is not set: no setup program without the proxy core. ${hint}" PARENT_SCOPE)
    return()
  endif()
  if(NOT IS_DIRECTORY "${dir}")
    set(${out} "FW_CORE_DIR (${dir}) is not a folder. ${hint}" PARENT_SCOPE)
    return()
  endif()
  set(missing "")
  foreach(name mihomo.exe geodata/GeoSite.dat geodata/GeoIP.dat geodata/geoip.metadb geodata/ASN.mmdb)
    set(file "${dir}/${name}")
    if(NOT EXISTS "${file}" OR IS_DIRECTORY "${file}")
      list(APPEND missing "${name} is missing")
    else()
      file(SIZE "${file}" size)
      if(size EQUAL 0)
        list(APPEND missing "${name} is empty")
      endif()
    endif()
  endforeach()
  if(missing)
    string(JOIN ", " missing ${missing})
    set(${out} "FW_CORE_DIR (${dir}) is incomplete: ${missing}. ${hint}" PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()
