# The Debian packages (preset "package": cmake --workflow --preset package, or cpack -G DEB in its
# build folder), both from one build:
#   bs2-vorlan           the service: its stripped program in /opt/bs2_vorlan with a link in
#                        /usr/sbin, the systemd unit, its man page, the operator's README, and
#                        maintainer scripts that register the unit without starting it; no Qt.
#   bs2-vorlan-settings  the settings program (Qt 6), with its link and man page.
# The unit and the man pages are written at build time by bs2v_generate from the programs' own
# definitions. The journal is laid down by postinst, not shipped, so that an upgrade never
# replaces a journal. The version moves with every commit: 1.0.0+git<commit time>.<commit>.
if(WIN32 OR NOT BS2V_PACKAGE_LAYOUT)
  return()
endif()

set(BS2V_PACKAGE_MAINTAINER "BS2_VORLAN maintainers <bs2-vorlan@dravek.example>"
    CACHE STRING "Maintainer field of the Debian packages: name <address>")

# --- version: the project's, then the commit's time (UTC) and id, so that a later commit's
# package always compares higher and installing it upgrades.
set(BS2V_PACKAGE_COMMIT "")
set(BS2V_PACKAGE_COMMIT_TIME "")
find_package(Git QUIET)
if(GIT_FOUND AND EXISTS "${PROJECT_SOURCE_DIR}/.git")
  execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${PROJECT_SOURCE_DIR}" log -1 --format=%h:%ct
                  OUTPUT_VARIABLE described OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
  if(rc EQUAL 0 AND described MATCHES "^([0-9a-f]+):([0-9]+)$")
    set(BS2V_PACKAGE_COMMIT "${CMAKE_MATCH_1}")
    set(BS2V_PACKAGE_COMMIT_TIME "${CMAKE_MATCH_2}")
  endif()
endif()
if(BS2V_PACKAGE_COMMIT)
  set(ENV{SOURCE_DATE_EPOCH} "${BS2V_PACKAGE_COMMIT_TIME}")
  string(TIMESTAMP stamp "%Y%m%d%H%M%S" UTC)
  string(TIMESTAMP changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
  set(BS2V_PACKAGE_VERSION "${PROJECT_VERSION}+git${stamp}.${BS2V_PACKAGE_COMMIT}")
  set(changelog_note "Built from commit ${BS2V_PACKAGE_COMMIT}.")
  unset(ENV{SOURCE_DATE_EPOCH})
else()
  # Sources without their history: the release itself.
  string(TIMESTAMP changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
  set(BS2V_PACKAGE_VERSION "${PROJECT_VERSION}")
  set(changelog_note "Built from sources without their history.")
endif()
# tests/packaging reads the version and the file names from here.
file(WRITE ${CMAKE_BINARY_DIR}/packaging/version "${BS2V_PACKAGE_VERSION}\n")

set(gen_dir ${CMAKE_BINARY_DIR}/packaging)
set(doc_service /usr/share/doc/bs2-vorlan)
set(doc_settings /usr/share/doc/bs2-vorlan-settings)
find_program(BS2V_GZIP gzip REQUIRED)

# --- the unit, written by the same function as --install's
add_custom_command(OUTPUT ${gen_dir}/BS2_VORLAN_Service.service
                   COMMAND bs2v_generate unit ${CMAKE_INSTALL_PREFIX}/BS2_VORLAN ${gen_dir}/BS2_VORLAN_Service.service
                   DEPENDS bs2v_generate VERBATIM)

# --- the man pages: the service's from its command line, exit codes and settings catalogue; the
# settings program's options from its own --help
add_custom_command(OUTPUT ${gen_dir}/BS2_VORLAN.8
                   COMMAND bs2v_generate service-man ${PROJECT_SOURCE_DIR}/packaging/man/BS2_VORLAN.8.in
                           ${gen_dir}/BS2_VORLAN.8
                   DEPENDS bs2v_generate ${PROJECT_SOURCE_DIR}/packaging/man/BS2_VORLAN.8.in VERBATIM)
add_custom_command(OUTPUT ${gen_dir}/BS2_VORLAN_Settings.help
                   COMMAND ${CMAKE_COMMAND} -E env --unset=DISPLAY QT_QPA_PLATFORM=offscreen
                           $<TARGET_FILE:BS2_VORLAN_Settings> --help > ${gen_dir}/BS2_VORLAN_Settings.help
                   DEPENDS BS2_VORLAN_Settings VERBATIM)
add_custom_command(OUTPUT ${gen_dir}/BS2_VORLAN_Settings.8
                   COMMAND bs2v_generate settings-man ${PROJECT_SOURCE_DIR}/packaging/man/BS2_VORLAN_Settings.8.in
                           ${gen_dir}/BS2_VORLAN_Settings.help ${gen_dir}/BS2_VORLAN_Settings.8
                   DEPENDS bs2v_generate ${gen_dir}/BS2_VORLAN_Settings.help
                           ${PROJECT_SOURCE_DIR}/packaging/man/BS2_VORLAN_Settings.8.in VERBATIM)

# --- the operator's README (the parts of docs/operator.md marked for operators) and the changelog
add_custom_command(OUTPUT ${gen_dir}/README.md
                   COMMAND bs2v_generate operator-readme ${PROJECT_SOURCE_DIR}/docs/operator.md ${gen_dir}/README.md
                   DEPENDS bs2v_generate ${PROJECT_SOURCE_DIR}/docs/operator.md VERBATIM)
file(READ ${PROJECT_SOURCE_DIR}/packaging/deb/changelog history)
string(CONCAT changelog "bs2-vorlan (${BS2V_PACKAGE_VERSION}) unstable; urgency=medium\n\n"
       "  * ${changelog_note}\n\n -- ${BS2V_PACKAGE_MAINTAINER}  ${changelog_date}\n\n" "${history}")
string(REPLACE "@MAINTAINER@" "${BS2V_PACKAGE_MAINTAINER}" changelog "${changelog}")
file(WRITE ${gen_dir}/changelog "${changelog}")

set(gz_files "")
foreach(file BS2_VORLAN.8 BS2_VORLAN_Settings.8 changelog)
  add_custom_command(OUTPUT ${gen_dir}/${file}.gz
                     COMMAND ${BS2V_GZIP} -9nc ${gen_dir}/${file} > ${gen_dir}/${file}.gz
                     DEPENDS ${gen_dir}/${file} VERBATIM)
  list(APPEND gz_files ${gen_dir}/${file}.gz)
endforeach()
add_custom_target(bs2v_package_files ALL
                  DEPENDS ${gz_files} ${gen_dir}/BS2_VORLAN_Service.service ${gen_dir}/README.md)

# --- links on PATH: absolute, since they point into another top-level folder
file(MAKE_DIRECTORY ${gen_dir}/links)
foreach(program BS2_VORLAN BS2_VORLAN_Settings)
  file(CREATE_LINK ${CMAKE_INSTALL_PREFIX}/${program} ${gen_dir}/links/${program} SYMBOLIC)
endforeach()

install(FILES ${gen_dir}/BS2_VORLAN_Service.service DESTINATION /lib/systemd/system COMPONENT service)
install(FILES ${gen_dir}/links/BS2_VORLAN DESTINATION /usr/sbin COMPONENT service)
install(FILES ${gen_dir}/BS2_VORLAN.8.gz DESTINATION /usr/share/man/man8 COMPONENT service)
install(FILES ${gen_dir}/README.md ${PROJECT_SOURCE_DIR}/packaging/deb/copyright ${gen_dir}/changelog.gz
        DESTINATION ${doc_service} COMPONENT service)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/deb/bs2-vorlan.lintian-overrides
        DESTINATION /usr/share/lintian/overrides COMPONENT service RENAME bs2-vorlan)

install(FILES ${gen_dir}/links/BS2_VORLAN_Settings DESTINATION /usr/sbin COMPONENT settings)
install(FILES ${gen_dir}/BS2_VORLAN_Settings.8.gz DESTINATION /usr/share/man/man8 COMPONENT settings)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/deb/copyright ${gen_dir}/changelog.gz
        DESTINATION ${doc_settings} COMPONENT settings)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/deb/bs2-vorlan-settings.lintian-overrides
        DESTINATION /usr/share/lintian/overrides COMPONENT settings RENAME bs2-vorlan-settings)

# Stripped as Debian's own tools strip: without the compiler's .comment and .note sections.
find_program(BS2V_STRIP NAMES strip REQUIRED)
foreach(pair "service:BS2_VORLAN" "settings:BS2_VORLAN_Settings")
  string(REPLACE ":" ";" pair "${pair}")
  list(GET pair 0 component)
  list(GET pair 1 program)
  install(CODE "execute_process(COMMAND \"${BS2V_STRIP}\" --remove-section=.comment --remove-section=.note
                                        \"\$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${program}\"
                                COMMAND_ERROR_IS_FATAL ANY)"
          COMPONENT ${component})
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL service settings)
set(CPACK_PACKAGE_NAME bs2-vorlan)
set(CPACK_PACKAGE_VERSION ${BS2V_PACKAGE_VERSION})
set(CPACK_PACKAGE_VENDOR "DRAVEK")
set(CPACK_PACKAGE_CONTACT "${BS2V_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${BS2V_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_SERVICE_PACKAGE_NAME bs2-vorlan)
string(CONCAT CPACK_DEBIAN_SERVICE_DESCRIPTION
       "keeps BioStar 2 users in step with the VORLAN employee list\n"
       "BS2_VORLAN, a systemd service, fetches the contractor employees that the\n"
       "VORLAN employee-compliance service lists for a work centre and creates,\n"
       "updates and deletes the matching BioStar 2 users. It is configured with\n"
       "BS2_VORLAN config, or with the settings program of bs2-vorlan-settings.")
set(CPACK_DEBIAN_SERVICE_PACKAGE_RECOMMENDS "systemd")
set(CPACK_DEBIAN_SERVICE_PACKAGE_SUGGESTS "bs2-vorlan-settings")
set(CPACK_DEBIAN_SERVICE_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/deb/postinst ${PROJECT_SOURCE_DIR}/packaging/deb/prerm
    ${PROJECT_SOURCE_DIR}/packaging/deb/postrm)

set(CPACK_DEBIAN_SETTINGS_PACKAGE_NAME bs2-vorlan-settings)
string(CONCAT CPACK_DEBIAN_SETTINGS_DESCRIPTION
       "desktop settings program of the BS2_VORLAN service\n"
       "BS2_VORLAN_Settings (Qt 6) tests and stores the BioStar 2 connection, edits\n"
       "the VORLAN parameters and the refresh schedule, starts and stops the\n"
       "service, and runs one synchronisation by hand.")
set(CPACK_DEBIAN_SETTINGS_PACKAGE_DEPENDS "bs2-vorlan (= ${BS2V_PACKAGE_VERSION})")
# The window needs a Qt platform plugin.
set(CPACK_DEBIAN_SETTINGS_PACKAGE_RECOMMENDS "qt6-qpa-plugins")

set(CPACK_STRIP_FILES ON)
# Absolute destinations (unit, man pages) next to the prefix's own files.
set(CPACK_SET_DESTDIR ON)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR})
include(CPack)
