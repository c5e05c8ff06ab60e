# The Debian package (preset "package": cmake --workflow --preset package, or cpack -G DEB in its
# build folder): the stripped programs in /opt/bs2_vorlan, the systemd unit, a man page for each
# program, the README, and maintainer scripts that register the unit without starting it. The
# journal is laid down by postinst, not shipped, so that an upgrade never replaces a journal.
option(BS2V_PACKAGE_LAYOUT "Install the layout of the Debian package (unit, man pages, docs)" OFF)
if(WIN32 OR NOT BS2V_PACKAGE_LAYOUT)
  return()
endif()

set(BS2V_INSTALL_DIR "${CMAKE_INSTALL_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/packaging/bs2_vorlan.service.in
               ${CMAKE_BINARY_DIR}/packaging/BS2_VORLAN_Service.service @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/BS2_VORLAN_Service.service DESTINATION /lib/systemd/system)

find_program(BS2V_GZIP gzip REQUIRED)
set(man_pages "")
foreach(page BS2_VORLAN.8 BS2_VORLAN_Settings.8)
  set(out ${CMAKE_BINARY_DIR}/packaging/${page}.gz)
  add_custom_command(OUTPUT ${out}
                     COMMAND ${BS2V_GZIP} -9nc ${PROJECT_SOURCE_DIR}/packaging/man/${page} > ${out}
                     DEPENDS ${PROJECT_SOURCE_DIR}/packaging/man/${page} VERBATIM)
  list(APPEND man_pages ${out})
endforeach()
add_custom_target(bs2v_man_pages ALL DEPENDS ${man_pages})
install(FILES ${man_pages} DESTINATION /usr/share/man/man8)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/packaging/deb/copyright
        DESTINATION /usr/share/doc/bs2-vorlan)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME bs2-vorlan)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "BS2_VORLAN")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "keeps BioStar 2 users in step with the VORLAN employee list")
string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
       "keeps BioStar 2 users in step with the VORLAN employee list\n"
       "BS2_VORLAN, a systemd service, fetches the contractor employees that the VORLAN\n"
       "employee-compliance service lists for a work centre and creates, updates and deletes\n"
       "the matching BioStar 2 users. BS2_VORLAN_Settings is the administrator's desktop program.")
set(CPACK_PACKAGE_CONTACT "BS2_VORLAN maintainers <root@localhost>")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# systemd runs the service; the settings program needs a Qt platform plugin for its window.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "systemd, qt6-qpa-plugins")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/deb/postinst ${PROJECT_SOURCE_DIR}/packaging/deb/prerm
    ${PROJECT_SOURCE_DIR}/packaging/deb/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
# Absolute destinations (unit, man pages) next to the prefix's own files.
set(CPACK_SET_DESTDIR ON)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR})
include(CPack)
