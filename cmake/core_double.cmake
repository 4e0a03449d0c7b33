# fw_core_beside(target): the stand-in core beside a program as the client finds the real one,
# mihomo(.exe) with a geodata folder, in the binary folder of the calling CMakeLists.
function(fw_core_beside target)
  string(MD5 folder "${CMAKE_CURRENT_BINARY_DIR}")
  set(install fw_core_install_${folder})
  if(NOT TARGET ${install})
    set(core ${CMAKE_CURRENT_BINARY_DIR}/mihomo${CMAKE_EXECUTABLE_SUFFIX})
    add_custom_command(OUTPUT ${core}
      COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:core-double> ${core}
      DEPENDS core-double
      COMMENT "Installing core-double as mihomo${CMAKE_EXECUTABLE_SUFFIX} in ${CMAKE_CURRENT_BINARY_DIR}"
      VERBATIM)
    add_custom_target(${install} DEPENDS ${core})
    foreach(name GeoSite.dat GeoIP.dat geoip.metadb ASN.mmdb)
      file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/geodata/${name} "stand-in geodata\n")
    endforeach()
  endif()
  add_dependencies(${target} ${install})
endfunction()
