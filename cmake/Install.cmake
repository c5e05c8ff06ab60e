# Install layout: the programs side by side under the prefix (default /opt/bs2_vorlan on Linux,
# C:/Program Files/BS2_VORLAN on Windows), an empty journal bbdd.db3 beside them (the journal never
# creates its own file), and on Linux the systemd unit template filled in with the prefix used at
# install time. On Windows the service is registered with the service control manager instead
# (BS2_VORLAN.exe --install, the settings program's "Create", or the installer).
if(NOT WIN32 AND CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX "/opt/bs2_vorlan" CACHE PATH "Install prefix" FORCE)
endif()

# The package lays down its own unit and journal (cmake/Package.cmake). On Windows the service is
# registered with the service control manager instead of a unit (BS2_VORLAN.exe --install, the
# settings program's "Create", or the installer).
if(NOT BS2V_PACKAGE_LAYOUT)
  if(NOT WIN32)
    install(CODE "set(BS2V_UNIT_TEMPLATE \"${PROJECT_SOURCE_DIR}/packaging/bs2_vorlan.service.in\")")
    install(CODE [[
      set(BS2V_INSTALL_DIR "${CMAKE_INSTALL_PREFIX}")
      set(unit "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/packaging/BS2_VORLAN_Service.service")
      configure_file("${BS2V_UNIT_TEMPLATE}" "${unit}" @ONLY)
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
