# Packages of the control app's bundle (cpack in the build folder, after building portweaver-bundle):
#   portweaver_<version>_<arch>.deb   the bundle in /opt/portweaver, /usr/bin/portweaver, the
#                                     desktop entry, the icon (SVG and PNG) and the root helper's
#                                     polkit action;
#                                     postinst installs the daemon from the bundle, prerm removes it;
#                                     the programs stripped, with the copyright file
#   portweaver-dbgsym_<version>_<arch>.ddeb  their debug information
#   portweaver-<version>-bundle.tar.gz  the bundle folder alone, its programs stripped
# Both come from components that a plain `cmake --install` leaves out (EXCLUDE_FROM_ALL): that
# still installs only the daemon and screen programs to KL_SYSTEM_PROGRAM_DIR.

# A sanitizer build's programs hold about a million relative relocations each (the
# instrumentation's tables of pointers). dpkg-shlibdeps reads every one of them from objdump's
# listing into a table: most of the CPU time of building the .deb, minutes on a busy machine.
# Packed (DT_RELR) they take a few hundred kilobytes and are no longer listed. mold 1.10 packs them
# but leaves out the GLIBC_ABI_DT_RELR version that glibc's loader demands beside them, so the
# bundle's programs of such builds link with GNU ld. Release builds keep their linker and
# relocations: what users get is unchanged.
string(REGEX MATCH "-fsanitize=" sanitized "${CMAKE_CXX_FLAGS}")
set(KL_PACKED_RELOCATIONS OFF)
if(sanitized)
  # Run, not just linked: GNU ld only warns about a -z option it does not know, and a loader
  # without DT_RELR would refuse the program.
  include(CheckCXXSourceRuns)
  set(CMAKE_REQUIRED_LINK_OPTIONS -fuse-ld=bfd LINKER:-z,pack-relative-relocs)
  check_cxx_source_runs([[
    static int value = 7;
    static int* pointers[] = {&value, &value};
    int main() { return *pointers[1] == 7 ? 0 : 1; }
  ]] KL_HAVE_PACKED_RELOCATIONS)
  unset(CMAKE_REQUIRED_LINK_OPTIONS)
  if(KL_HAVE_PACKED_RELOCATIONS)
    set(KL_PACKED_RELOCATIONS ON)
    foreach(program IN LISTS KL_BUNDLE_PROGRAMS)
      target_link_options(${program} PRIVATE -fuse-ld=bfd LINKER:-z,pack-relative-relocs)
    endforeach()
  endif()
endif()

set(KL_PACKAGE_BUNDLE /opt/portweaver)
set(packaging_src ${CMAKE_SOURCE_DIR}/packaging)
set(packaging_bin ${CMAKE_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${packaging_bin}/control)

install(DIRECTORY ${KL_BUNDLE_DIR}/ DESTINATION opt/portweaver USE_SOURCE_PERMISSIONS
        COMPONENT system-package EXCLUDE_FROM_ALL)
file(CREATE_LINK ${KL_PACKAGE_BUNDLE}/bin/portweaver ${packaging_bin}/portweaver SYMBOLIC)
install(FILES ${packaging_bin}/portweaver DESTINATION usr/bin COMPONENT system-package EXCLUDE_FROM_ALL)
install(FILES ${packaging_src}/copyright DESTINATION usr/share/doc/portweaver COMPONENT system-package EXCLUDE_FROM_ALL)
install(FILES ${packaging_src}/com.kelvaro.portweaver.controlapp.desktop DESTINATION usr/share/applications
        COMPONENT system-package EXCLUDE_FROM_ALL)
install(FILES ${packaging_src}/com.kelvaro.portweaver.controlapp.svg DESTINATION usr/share/icons/hicolor/scalable/apps
        COMPONENT system-package EXCLUDE_FROM_ALL)
# The same icon as PNG files of the theme's usual sizes, for desktops that do not read SVG.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${packaging_src}/render-icon.py)
file(REMOVE_RECURSE ${packaging_bin}/icons)
execute_process(COMMAND ${Python3_EXECUTABLE} ${packaging_src}/render-icon.py ${packaging_bin}/icons
                        16 22 24 32 48 64 128 256 COMMAND_ERROR_IS_FATAL ANY)
install(DIRECTORY ${packaging_bin}/icons/ DESTINATION usr/share/icons/hicolor COMPONENT system-package EXCLUDE_FROM_ALL)
configure_file(${packaging_src}/com.kelvaro.portweaver.policy.in ${packaging_bin}/com.kelvaro.portweaver.policy @ONLY)
install(FILES ${packaging_bin}/com.kelvaro.portweaver.policy DESTINATION usr/share/polkit-1/actions
        COMPONENT system-package EXCLUDE_FROM_ALL)
foreach(script postinst prerm)
  configure_file(${packaging_src}/${script}.in ${packaging_bin}/control/${script} @ONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()

install(DIRECTORY ${KL_BUNDLE_DIR}/ DESTINATION PortWeaver USE_SOURCE_PERMISSIONS
        COMPONENT bundle EXCLUDE_FROM_ALL)
# The archive is what the updater downloads: its programs stripped as the .deb's are.
install(CODE "set(KL_STRIP_FOLDER \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/PortWeaver\")
              set(KL_OBJCOPY \"${CMAKE_OBJCOPY}\")
              include(\"${CMAKE_SOURCE_DIR}/cmake/KlStripFolder.cmake\")"
        COMPONENT bundle EXCLUDE_FROM_ALL)

set(CPACK_PACKAGE_NAME portweaver)
set(CPACK_PACKAGE_VENDOR Kelvaro)
set(CPACK_PACKAGE_VERSION ${KL_APP_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Remote access to the services of one account's computers")
set(CPACK_PACKAGE_DESCRIPTION "A tray control app, a daemon that signs this computer in to an account server and \
builds encrypted peer-to-peer tunnels to the account's other computers, publishing their services as local \
ports, and a remote-screen service (X11).")
set(CPACK_PACKAGE_CONTACT "Kelvaro <support@kelvaro.invalid>")
set(CPACK_GENERATOR DEB TGZ)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_DEBIAN_PACKAGE_NAME portweaver)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
if(sanitized)
  # Nobody downloads a sanitizer build's packages (only tests make them): zstd takes a third less
  # of the .deb's time than the gzip of a release's on a busy machine.
  set(CPACK_DEBIAN_COMPRESSION_TYPE zstd)
endif()
# The programs ship stripped; their debug information goes to portweaver-dbgsym_*.ddeb (by build
# id, under /usr/lib/debug), as Debian's own packages do.
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "pkexec, avahi-daemon")
if(KL_PACKED_RELOCATIONS)
  # The loader reads packed relocations from glibc 2.36 on; dpkg-shlibdeps, which looks only at
  # the symbols a program uses, does not see that version need.
  string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", libc6 (>= 2.36)")
endif()
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${packaging_bin}/control/postinst ${packaging_bin}/control/prerm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
configure_file(${packaging_src}/CPackPerGenerator.cmake.in ${packaging_bin}/CPackPerGenerator.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${packaging_bin}/CPackPerGenerator.cmake)
include(CPack)
