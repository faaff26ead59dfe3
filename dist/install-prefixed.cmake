# Runs at install time, by `cmake --install` and by CPack's staging install:
# writes the files whose text names installed paths (the units' ExecStart, the
# manual pages' examples) for the prefix being installed to, which is
# CMAKE_INSTALL_PREFIX as it is now, not the prefix CMake was configured with.
# dist/CMakeLists.txt sets the velmo_* variables before it.

function(velmo_below_prefix out dir)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "${CMAKE_INSTALL_PREFIX}/${dir}" PARENT_SCOPE)
  endif()
endfunction()

velmo_below_prefix(VELMO_SBINDIR "${velmo_sbindir}")
velmo_below_prefix(VELMO_BINDIR "${velmo_bindir}")
velmo_below_prefix(velmo_mandir "${velmo_mandir}")
velmo_below_prefix(velmo_unit_dir "${velmo_unit_dir}")
# The GNU rule: below /usr, the configuration goes to /etc, not /usr/etc.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(VELMO_SYSCONFDIR /etc)
else()
  velmo_below_prefix(VELMO_SYSCONFDIR etc)
endif()
set(VELMO_VERSION "${velmo_version}")
set(VELMO_RELEASE_DATE "${velmo_release_date}")

set(written "${velmo_dist_binary_dir}/for-install")
foreach(unit velmo-realtime-av.service velmo-realtime-av-fchange-installer.service)
  configure_file("${velmo_dist_source_dir}/${unit}.in" "${written}/${unit}" @ONLY)
  file(INSTALL DESTINATION "${velmo_unit_dir}" TYPE FILE FILES "${written}/${unit}")
endforeach()

foreach(page velmo-realtime-av.8 velmo-realtime-avctl.8 ftp-upload-scan.8)
  configure_file("${velmo_dist_source_dir}/${page}.in" "${written}/${page}" @ONLY)
  # -n: no name or time stamp in the header, so a rebuild gives the same bytes.
  execute_process(COMMAND gzip -9nf "${written}/${page}" COMMAND_ERROR_IS_FATAL ANY)
  file(INSTALL DESTINATION "${velmo_mandir}/man8" TYPE FILE FILES "${written}/${page}.gz")
endforeach()

file(INSTALL DESTINATION "${VELMO_SYSCONFDIR}/logrotate.d" TYPE FILE RENAME velmo-realtime-av
     FILES "${velmo_dist_source_dir}/velmo-realtime-av.logrotate")
