# The .deb and the .rpm, made by CPack from the install rules (scripts/package.sh
# runs it). Both install below /usr; the development resident scanner has no
# install rule and stays out.
#
# Each from a build of its own: the .deb from one with Debian's shared
# libraries, whose packages it depends on; the .rpm from one that links the
# C++ libraries in (VELMO_STATIC_CXX_LIBS), whose programs need of the host
# only glibc 2.34 or later (RHEL, AlmaLinux and Rocky Linux 9, the oldest
# releases it is for), libsystemd and libcurl.
set(VELMO_PACKAGE_MAINTAINER "Velmora realtime-av team <realtime-av@velmora.com>"
    CACHE STRING "The packages' maintainer, as \"Name <address>\"")

if(VELMO_STATIC_CXX_LIBS)
  set(CPACK_GENERATOR RPM)
else()
  set(CPACK_GENERATOR DEB)
endif()
set(CPACK_PACKAGE_NAME velmo-realtime-av)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${VELMO_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_VENDOR Velmora)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "realtime malware scanning of the files written on a web-hosting server")
set(CPACK_PACKAGE_DESCRIPTION [[
velmo-realtime-av watches the file systems of a web-hosting server (with
inotify, fanotify or the host's file change facility) and hands every script
that a site writes to the resident malware scanner of the security suite, as
notify jobs in its job directory. Files owned by root, files outside the
watched path lists and files that start like no script are left out.

ftp-upload-scan, the FTP server's upload hook, submits each uploaded file the
same way.]])
set(CPACK_RPM_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
# The staging install runs with the packages' own prefix (DESTDIR below it),
# so that the files written at install time name /usr.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_SET_DESTDIR ON)
set(CPACK_PACKAGE_RELOCATABLE OFF)
# Per generator: the Debian-only documents (packaging-generator.cmake).
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/packaging-generator.cmake.in
               ${CMAKE_CURRENT_BINARY_DIR}/packaging-generator.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_BINARY_DIR}/packaging-generator.cmake)

# The change logs carry the release date in each family's form.
execute_process(COMMAND date -u -d ${VELMO_RELEASE_DATE} -R
                OUTPUT_VARIABLE VELMO_RELEASE_DATE_RFC2822 OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND env LC_ALL=C date -u -d ${VELMO_RELEASE_DATE} "+%a %b %d %Y"
                OUTPUT_VARIABLE VELMO_RELEASE_DATE_RPM OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)

# Debian: dependencies from the linked libraries (dpkg-shlibdeps) and, by hand,
# libcurl, which the daemon loads only when it first reports. The binaries are
# stripped, their debug information in the -dbgsym package (scripts/package.sh
# mends what CPack gets wrong in it). The units and the preset go where the
# build host's Debian keeps them (scripts/package.sh sets the directories).
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${VELMO_PACKAGE_RELEASE})
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4")
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_SOURCE_DIR}/deb/postinst ${CMAKE_CURRENT_SOURCE_DIR}/deb/prerm
    ${CMAKE_CURRENT_SOURCE_DIR}/deb/postrm ${CMAKE_CURRENT_SOURCE_DIR}/deb/conffiles)
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/deb/changelog.in ${CMAKE_CURRENT_BINARY_DIR}/deb/changelog.Debian @ONLY)
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/deb/install-documents.cmake.in
               ${CMAKE_CURRENT_BINARY_DIR}/deb/install-documents.cmake @ONLY)

# RPM: the automatic requirements of rpmbuild (glibc's libraries, libsystemd),
# and libcurl by its library name as every release of the family provides it.
# The scriptlets are the systemd macros written out (this machine's rpm has no
# systemd macros). rpmbuild strips the debug information from the binaries;
# scripts/package.sh writes it beside the .rpm, as a tree to unpack in /.
# CPack's own -debuginfo package is not used: it needs a source path longer
# than /usr/src/debug/..., which a checkout need not have.
set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_PACKAGE_RELEASE ${VELMO_PACKAGE_RELEASE})
set(CPACK_RPM_PACKAGE_LICENSE "not yet chosen")
set(CPACK_RPM_PACKAGE_GROUP "System Environment/Daemons")
set(CPACK_RPM_PACKAGE_REQUIRES "libcurl.so.4()(64bit)")
set(CPACK_RPM_PACKAGE_REQUIRES_POST systemd)
set(CPACK_RPM_PACKAGE_REQUIRES_PREUN systemd)
set(CPACK_RPM_PACKAGE_REQUIRES_POSTUN systemd)
set(CPACK_RPM_POST_INSTALL_SCRIPT_FILE ${CMAKE_CURRENT_SOURCE_DIR}/rpm/post)
set(CPACK_RPM_PRE_UNINSTALL_SCRIPT_FILE ${CMAKE_CURRENT_SOURCE_DIR}/rpm/preun)
set(CPACK_RPM_POST_UNINSTALL_SCRIPT_FILE ${CMAKE_CURRENT_SOURCE_DIR}/rpm/postun)
set(CPACK_RPM_USER_FILELIST "%config(noreplace) /etc/logrotate.d/velmo-realtime-av")
# Directories that the system's own packages own.
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
    /etc/logrotate.d /usr/lib/systemd /usr/lib/systemd/system /usr/lib/systemd/system-preset
    /usr/lib/tmpfiles.d /usr/sbin /usr/share/man /usr/share/man/man8
    /usr/share/bash-completion /usr/share/bash-completion/completions)
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/rpm/changelog.in ${CMAKE_CURRENT_BINARY_DIR}/rpm/changelog @ONLY)
set(CPACK_RPM_CHANGELOG_FILE ${CMAKE_CURRENT_BINARY_DIR}/rpm/changelog)

include(CPack)
