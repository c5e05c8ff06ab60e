# The Windows installer (packaging/windows/BS2_VORLAN.nsi), built with NSIS's makensis on Linux
# (Debian: nsis) or on Windows: cmake --build <dir> --target installer. BS2V_INSTALLER_SETTINGS_DIR
# names a folder with BS2_VORLAN_Settings.exe and its Qt libraries (windeployqt's output) to
# install beside the service; without it the installer holds the settings program built here (a
# static Qt build makes it self-contained), or the service program only.
if(NOT WIN32 OR NOT TARGET BS2_VORLAN)
  return()
endif()
find_program(BS2V_MAKENSIS makensis)
set(BS2V_INSTALLER_SETTINGS_DIR "" CACHE PATH "Folder of BS2_VORLAN_Settings.exe and its Qt libraries, for the installer")
if(NOT BS2V_MAKENSIS)
  return()
endif()
set(bs2v_installer ${CMAKE_BINARY_DIR}/BS2_VORLAN-${PROJECT_VERSION}-setup.exe)
set(bs2v_nsis_defines -DVERSION=${PROJECT_VERSION} -DSERVICE_EXE=$<TARGET_FILE:BS2_VORLAN> -DOUTFILE=${bs2v_installer})
set(bs2v_installer_depends BS2_VORLAN)
if(BS2V_INSTALLER_SETTINGS_DIR)
  list(APPEND bs2v_nsis_defines -DSETTINGS_DIR=${BS2V_INSTALLER_SETTINGS_DIR})
elseif(TARGET BS2_VORLAN_Settings)
  # Built here against a static Qt: one self-contained program.
  list(APPEND bs2v_nsis_defines -DSETTINGS_EXE=$<TARGET_FILE:BS2_VORLAN_Settings>)
  list(APPEND bs2v_installer_depends BS2_VORLAN_Settings)
endif()
add_custom_command(
  OUTPUT ${bs2v_installer}
  COMMAND ${BS2V_MAKENSIS} -V2 -NOCD ${bs2v_nsis_defines} ${PROJECT_SOURCE_DIR}/packaging/windows/BS2_VORLAN.nsi
  DEPENDS ${bs2v_installer_depends} ${PROJECT_SOURCE_DIR}/packaging/windows/BS2_VORLAN.nsi
  COMMENT "Building the installer ${bs2v_installer}"
  VERBATIM)
add_custom_target(installer DEPENDS ${bs2v_installer})
