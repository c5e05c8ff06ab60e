# The Windows installer (packaging/windows/BS2_VORLAN.nsi), built with NSIS's makensis on Linux
# (Debian: nsis) or on Windows: cmake --build <dir> --target installer. BS2V_INSTALLER_SETTINGS_DIR
# names a folder with BS2_VORLAN_Settings.exe and its Qt libraries (windeployqt's output) to
# install beside the service; without it the installer holds the settings program built here (a
# static Qt build makes it self-contained). A build with neither makes no installer: the settings
# program is how a Windows site configures the service.
if(NOT WIN32 OR NOT TARGET BS2_VORLAN)
  return()
endif()
find_program(BS2V_MAKENSIS makensis)
set(BS2V_INSTALLER_SETTINGS_DIR "" CACHE PATH "Folder of BS2_VORLAN_Settings.exe and its Qt libraries, for the installer")
if(NOT BS2V_MAKENSIS)
  return()
endif()
if(NOT BS2V_INSTALLER_SETTINGS_DIR AND NOT TARGET BS2_VORLAN_Settings)
  message(STATUS "No installer target: the installer holds the settings program, which this build does "
                 "not make (BS2V_BUILD_SETTINGS is OFF and BS2V_INSTALLER_SETTINGS_DIR is empty)")
  return()
endif()
set(bs2v_installer ${CMAKE_BINARY_DIR}/BS2_VORLAN-${PROJECT_VERSION}-setup.exe)
# The installer holds the programs stripped of their symbols (build/installer/), as the package does.
set(bs2v_stripped ${CMAKE_BINARY_DIR}/installer)
function(bs2v_stripped_program target out)
  set(file ${bs2v_stripped}/${target}.exe)
  if(CMAKE_STRIP)
    add_custom_command(OUTPUT ${file}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${bs2v_stripped}
      COMMAND ${CMAKE_STRIP} --strip-all -o ${file} $<TARGET_FILE:${target}>
      DEPENDS ${target} COMMENT "Stripping ${target}.exe for the installer" VERBATIM)
  else()
    add_custom_command(OUTPUT ${file}
      COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:${target}> ${file}
      DEPENDS ${target} VERBATIM)
  endif()
  set(${out} ${file} PARENT_SCOPE)
endfunction()
bs2v_stripped_program(BS2_VORLAN bs2v_service_exe)
set(bs2v_nsis_defines -DVERSION=${PROJECT_VERSION} -DSERVICE_EXE=${bs2v_service_exe} -DOUTFILE=${bs2v_installer})
set(bs2v_installer_depends ${bs2v_service_exe})
if(BS2V_INSTALLER_SETTINGS_DIR)
  list(APPEND bs2v_nsis_defines -DSETTINGS_DIR=${BS2V_INSTALLER_SETTINGS_DIR})
elseif(TARGET BS2_VORLAN_Settings)
  # Built here against a static Qt: one self-contained program.
  bs2v_stripped_program(BS2_VORLAN_Settings bs2v_settings_exe)
  list(APPEND bs2v_nsis_defines -DSETTINGS_EXE=${bs2v_settings_exe})
  list(APPEND bs2v_installer_depends ${bs2v_settings_exe})
endif()
add_custom_command(
  OUTPUT ${bs2v_installer}
  COMMAND ${BS2V_MAKENSIS} -V2 -NOCD ${bs2v_nsis_defines} ${PROJECT_SOURCE_DIR}/packaging/windows/BS2_VORLAN.nsi
  DEPENDS ${bs2v_installer_depends} ${PROJECT_SOURCE_DIR}/packaging/windows/BS2_VORLAN.nsi
  COMMENT "Building the installer ${bs2v_installer}"
  VERBATIM)
add_custom_target(installer DEPENDS ${bs2v_installer})
