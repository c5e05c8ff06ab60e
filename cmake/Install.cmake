# Install layout: programs, empty journal and the systemd unit template under the prefix.
if(NOT WIN32 AND CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX "/opt/bs2_vorlan" CACHE PATH "Install prefix" FORCE)
endif()
