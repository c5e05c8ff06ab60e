# The Debian package is built with Debian's own hardening flags, as dpkg-buildflags gives them
# with every hardening feature on: stack protector, _FORTIFY_SOURCE, format checks, full RELRO
# (-z relro -z now). "-g" is left out: the packaged programs are stripped.
find_program(BS2V_DPKG_BUILDFLAGS dpkg-buildflags REQUIRED)
foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
                          ${BS2V_DPKG_BUILDFLAGS} --get ${kind}
                  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                  OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  separate_arguments(flags UNIX_COMMAND "${flags}")
  list(REMOVE_ITEM flags -g)
  set(BS2V_DEB_${kind} ${flags})
endforeach()
add_compile_options(${BS2V_DEB_CPPFLAGS} ${BS2V_DEB_CXXFLAGS})
add_link_options(${BS2V_DEB_LDFLAGS})
