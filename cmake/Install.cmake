# Install layout: the programs side by side under the prefix (default /opt/bs2_vorlan on Linux,
# C:/Program Files/BS2_VORLAN on Windows), an empty journal bbdd.db3 beside them (the journal never
# creates its own file), and on Linux the systemd unit for the prefix used at install time
# (written by bs2v_generate, as --install writes it). On Windows the service is registered with
# the service control manager instead (BS2_VORLAN.exe --install, the settings program's
# "Create", or the installer).
if(NOT WIN32 AND CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX "/opt/bs2_vorlan" CACHE PATH "Install prefix" FORCE)
endif()

# The package lays down its own unit and journal (cmake/Package.cmake). On Windows the service is
# registered with the service control manager instead of a unit (BS2_VORLAN.exe --install, the
# settings program's "Create", or the installer).
if(NOT BS2V_PACKAGE_LAYOUT)
  if(NOT WIN32)
    # The unit --install would write for the prefix used at install time, for reference.
    install(CODE "set(BS2V_GENERATE \"$<TARGET_FILE:bs2v_generate>\")")
    install(CODE [[
      set(unit "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/packaging/BS2_VORLAN_Service.service")
      file(MAKE_DIRECTORY "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/packaging")
      execute_process(COMMAND "${BS2V_GENERATE}" unit "${CMAKE_INSTALL_PREFIX}/BS2_VORLAN" "${unit}"
                      COMMAND_ERROR_IS_FATAL ANY)
      message(STATUS "Installing: ${unit}")
    ]])
  endif()
  install(CODE [[
    set(journal "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/bbdd.db3")
    if(NOT EXISTS "${journal}")
      file(TOUCH "${journal}")
      if(NOT CMAKE_HOST_WIN32)
        file(CHMOD "${journal}" PERMISSIONS OWNER_READ OWNER_WRITE)
      endif()
      message(STATUS "Created empty journal: ${journal}")
    endif()
  ]])
endif()
