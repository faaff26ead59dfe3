# The libraries the modules link, by names of their own: velmo::fmt,
# velmo::re2, velmo::yaml-cpp and velmo::sodium. By default they are Debian's
# shared libraries (the .deb depends on their packages). With
# VELMO_STATIC_CXX_LIBS (the .rpm's build, scripts/package.sh) the programs
# carry them, with libstdc++ and libgcc: an RPM host has none of Debian's
# sonames, so the programs then need only glibc, libsystemd and libcurl, which
# is loaded when first used. liburing is linked in either way (the top
# CMakeLists.txt).
option(VELMO_STATIC_CXX_LIBS
       "Link fmt, RE2, yaml-cpp, libsodium, libstdc++ and libgcc into the programs (the .rpm's build)" OFF)

pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
find_package(fmt REQUIRED)
find_package(yaml-cpp REQUIRED)

foreach(name fmt re2 yaml-cpp sodium)
  add_library(velmo-${name} INTERFACE)
  add_library(velmo::${name} ALIAS velmo-${name})
endforeach()

if(NOT VELMO_STATIC_CXX_LIBS)
  target_link_libraries(velmo-fmt INTERFACE fmt::fmt)
  target_link_libraries(velmo-re2 INTERFACE PkgConfig::RE2)
  target_link_libraries(velmo-yaml-cpp INTERFACE yaml-cpp)
  target_link_libraries(velmo-sodium INTERFACE PkgConfig::SODIUM)
  return()
endif()

# velmo_archive(NAME ARCHIVE PKG_PREFIX): velmo::NAME links ARCHIVE, found
# where pkg-config says the library is, with the headers and flags pkg-config
# gives for it.
function(velmo_archive name archive prefix)
  find_library(${prefix}_ARCHIVE NAMES ${archive} HINTS ${${prefix}_LIBRARY_DIRS} NO_CACHE REQUIRED)
  target_link_libraries(velmo-${name} INTERFACE ${${prefix}_ARCHIVE} Threads::Threads)
  target_include_directories(velmo-${name} INTERFACE ${${prefix}_INCLUDE_DIRS})
  target_compile_options(velmo-${name} INTERFACE ${${prefix}_CFLAGS_OTHER})
endfunction()

# Debian ships no libfmt.a (libfmt-dev has the shared library only, and no
# other fmt package has one); fmt's header-only form, from the same package,
# compiles fmt into each program instead.
target_link_libraries(velmo-fmt INTERFACE fmt::fmt-header-only)
# RE2 of Debian 12 (2022-06-01) needs no abseil; libre2-dev has the archive.
velmo_archive(re2 libre2.a RE2)
velmo_archive(sodium libsodium.a SODIUM)
# yaml-cpp's CMake files describe the shared library only: its archive is
# libyaml-cpp-dev's too, in the same directory.
get_target_property(yaml_cpp_shared yaml-cpp LOCATION)
get_filename_component(YAML_CPP_LIBRARY_DIRS "${yaml_cpp_shared}" DIRECTORY)
get_target_property(YAML_CPP_INCLUDE_DIRS yaml-cpp INTERFACE_INCLUDE_DIRECTORIES)
velmo_archive(yaml-cpp libyaml-cpp.a YAML_CPP)
# libstdc++ and libgcc: the host's may be older than GCC 12's.
add_link_options(-static-libstdc++ -static-libgcc)
