# Install rules and the Debian package (`make package`, README.md).
#
# Components: `runtime` (the executable and the datagram sender) and
# `reference` (copies of the units under contrib/) make up `make install` into any prefix; `deb` holds what
# only the package installs at fixed places (the unit where systemd looks for
# it, the log rotation, the documentation) and is left out of `make install`.
# The package is runtime + deb; its maintainer scripts are in contrib/debian.
#
# CPack rather than dpkg-deb by hand: it takes the files from these same
# install rules, strips the executable, runs dpkg-shlibdeps for Depends and
# writes md5sums, Installed-Size and the file name, all of which a script
# around dpkg-deb would have to do again.

include(cmake/Version.cmake)

set(TRAMELLO_MAINTAINER "Tramello <tramello@example.org>"
    CACHE STRING "Maintainer field of the Debian package and its changelog")

# The executable sits at the top of the prefix (make install uses
# /opt/tramello), where its config.json, tramello.log and outbox/ live beside
# it; `make install` puts the units there for reference, to be copied by
# hand. The datagram sender goes beside it, for the README's check of the
# set-up without a radio.
install(TARGETS tramello tramello_send RUNTIME DESTINATION . COMPONENT runtime)
install(FILES contrib/tramello.service contrib/tramello@.service
        DESTINATION contrib COMPONENT reference)

set(deb_dir "${CMAKE_BINARY_DIR}/debian")
configure_file(contrib/debian/changelog.in "${deb_dir}/changelog" @ONLY)
# Debian wants the changelog compressed at the highest level, without the
# name and time that make the file differ from build to build.
execute_process(COMMAND gzip -9nc "${deb_dir}/changelog"
                OUTPUT_FILE "${deb_dir}/changelog.gz" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "gzip of the Debian changelog failed")
endif()
install(FILES contrib/tramello.service contrib/tramello@.service
        DESTINATION /lib/systemd/system COMPONENT deb EXCLUDE_FROM_ALL)
install(FILES contrib/debian/tramello.logrotate DESTINATION /etc/logrotate.d
        RENAME tramello COMPONENT deb EXCLUDE_FROM_ALL)
install(FILES README.md contrib/debian/copyright "${deb_dir}/changelog.gz"
        DESTINATION /usr/share/doc/tramello COMPONENT deb EXCLUDE_FROM_ALL)
install(FILES contrib/debian/lintian-overrides
        DESTINATION /usr/share/lintian/overrides RENAME tramello
        COMPONENT deb EXCLUDE_FROM_ALL)

# Cross builds name the Debian architecture (cmake/aarch64-linux-gnu.cmake);
# a native build asks dpkg.
if(NOT TRAMELLO_DEB_ARCH)
  execute_process(COMMAND dpkg --print-architecture
                  OUTPUT_VARIABLE TRAMELLO_DEB_ARCH
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tramello)
set(CPACK_PACKAGE_VERSION "${TRAMELLO_VERSION}")
set(CPACK_PACKAGE_CONTACT "${TRAMELLO_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "uploads logged contacts and reception reports to Ondivia")
# Absolute destinations (/lib, /etc, /usr) go through DESTDIR; the rest is
# relative to /opt/tramello.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /opt/tramello)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime deb)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_DEBIAN_PACKAGE_NAME tramello)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_VERSION "${TRAMELLO_VERSION}")
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "${TRAMELLO_DEB_ARCH}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TRAMELLO_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# adduser for postinst; the certificates for HTTPS, which libcurl does not
# pull in.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, ca-certificates")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS logrotate)
# The synopsis is the summary above; this is the text below it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Tramello runs beside an amateur-radio program that sends its datagrams over
UDP. Every contact logged there is uploaded at once to the Ondivia web
service over HTTPS, and the stations decoded are turned into reception
reports, uploaded in batches every 30 seconds. It runs unattended as the
systemd service tramello, under a user of its own, and writes an Italian log.
.
The program, its config.json, its log and its outbox live in /opt/tramello;
contacts whose upload failed are kept there and sent again. The service is
not started by the installation: set api_key in /opt/tramello/config.json,
then run systemctl enable --now tramello. Further stations run as
tramello@NAME, each with its own NAME.json.")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${PROJECT_SOURCE_DIR}/contrib/debian/preinst"
    "${PROJECT_SOURCE_DIR}/contrib/debian/postinst"
    "${PROJECT_SOURCE_DIR}/contrib/debian/prerm"
    "${PROJECT_SOURCE_DIR}/contrib/debian/postrm"
    "${PROJECT_SOURCE_DIR}/contrib/debian/conffiles")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The package does not own /opt (cmake/DebLeavesOpt.cmake).
set(CPACK_POST_BUILD_SCRIPTS "${PROJECT_SOURCE_DIR}/cmake/DebLeavesOpt.cmake")
# `make package` builds the executable alone; the tests need not be built.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
include(CPack)

# The package's tests (tests/package_test.sh): built once, then read with
# dpkg-deb, checked by lintian, and installed, upgraded, removed and purged
# in a throwaway root. Exit status 77 is a skip, with its reason shown.
# Neither a cross build nor a sanitizer build makes a package worth testing.
if(NOT CMAKE_CROSSCOMPILING AND NOT TRAMELLO_SANITIZE)
  set(pkg_test sh "${PROJECT_SOURCE_DIR}/tests/package_test.sh")
  add_test(NAME Package.Build
           COMMAND ${pkg_test} build "${CMAKE_BINARY_DIR}" "${TRAMELLO_VERSION}")
  set_tests_properties(Package.Build PROPERTIES FIXTURES_SETUP deb)
  add_test(NAME Package.Version
           COMMAND ${pkg_test} version "${CMAKE_BINARY_DIR}" "${TRAMELLO_VERSION}")
  set_tests_properties(Package.Version PROPERTIES SKIP_RETURN_CODE 77)
  foreach(mode Contents Lintian Lifecycle Refusals Instances)
    string(TOLOWER ${mode} arg)
    add_test(NAME Package.${mode}
             COMMAND ${pkg_test} ${arg} "${CMAKE_BINARY_DIR}" "${TRAMELLO_VERSION}")
    set_tests_properties(Package.${mode} PROPERTIES
      FIXTURES_REQUIRED deb SKIP_RETURN_CODE 77 TIMEOUT 300)
  endforeach()
endif()
