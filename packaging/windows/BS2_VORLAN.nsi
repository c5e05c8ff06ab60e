; The Windows installer of BS2_VORLAN, built with NSIS (makensis, on Linux or Windows) by the CMake
; target "installer" (cmake/WindowsInstaller.cmake), which defines:
;   VERSION       the project's version (1.0.0)
;   SERVICE_EXE   the path of BS2_VORLAN.exe
;   OUTFILE       the installer to write
;   SETTINGS_DIR  a folder holding BS2_VORLAN_Settings.exe with the Qt libraries and plugins it
;                 loads (windeployqt's output), installed beside the service
;   SETTINGS_EXE  or instead: a self-contained BS2_VORLAN_Settings.exe (static Qt)
;
; It installs into C:\Program Files\BS2_VORLAN, lays down the empty journal bbdd.db3 when there is
; none, registers the service BS2_VORLAN_Service (automatic start) with BS2_VORLAN.exe --install and
; puts the settings program into the Start menu. An update over an installed service stops it for
; the new programs and starts it again when it was running. The uninstaller stops and removes the
; service and the programs and keeps the journal, the logs, the audit trail, the status and the
; settings, unless it is run with /PURGE (for example: uninstall.exe /S /PURGE), which removes every
; file the service writes too.

; The settings program is how a Windows site configures the service: no installer without it.
!ifndef SETTINGS_DIR
  !ifndef SETTINGS_EXE
    !error "The installer holds the settings program: define SETTINGS_DIR or SETTINGS_EXE"
  !endif
!endif

; A 64-bit installer, as the programs are (and Wine runs it without its 32-bit part).
Target amd64-unicode
!include "LogicLib.nsh"
!include "FileFunc.nsh"
!include "WordFunc.nsh"

!define SERVICE "BS2_VORLAN_Service"
!define SHORTCUT "$SMPROGRAMS\VORLAN Access To Biostar 2.lnk"
!define CONF_KEY "SYSTEM\CurrentControlSet\Services\BS2_VORLAN_CONF"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\BS2_VORLAN"

Name "VORLAN Access To Biostar 2"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\BS2_VORLAN"
RequestExecutionLevel admin
ShowInstDetails show
ShowUninstDetails show
VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "VORLAN Access To Biostar 2"
VIAddVersionKey "FileDescription" "VORLAN Access To Biostar 2 installer"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "LegalCopyright" ""
VIAddVersionKey "ProductVersion" "${VERSION}"

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

; Stops the service if it runs and waits (at most two minutes) until it has stopped.
!macro StopService
  nsExec::ExecToStack 'sc stop ${SERVICE}'
  Pop $0
  Pop $1
  StrCpy $2 0
  ${Do}
    nsExec::ExecToStack 'sc query ${SERVICE}'
    Pop $0
    Pop $1
    ${If} $0 != 0
      ${Break} ; no such service
    ${EndIf}
    ClearErrors
    ${WordFind} "$1" "STOPPED" "E+1" $3
    ${IfNot} ${Errors}
      ${Break}
    ${EndIf}
    IntOp $2 $2 + 1
    ${If} $2 > 120
      DetailPrint "${SERVICE} did not stop within two minutes"
      ${Break}
    ${EndIf}
    Sleep 1000
  ${Loop}
!macroend

; $R9 = 1 when the service is running now.
!macro ServiceRunning
  StrCpy $R9 0
  nsExec::ExecToStack 'sc query ${SERVICE}'
  Pop $0
  Pop $1
  ${If} $0 == 0
    ClearErrors
    ${WordFind} "$1" "RUNNING" "E+1" $3
    ${IfNot} ${Errors}
      StrCpy $R9 1
    ${EndIf}
  ${EndIf}
!macroend

Function .onInit
  SetRegView 64
  ; The Start-menu entry is every user's.
  SetShellVarContext all
FunctionEnd

Function un.onInit
  SetRegView 64
  SetShellVarContext all
FunctionEnd

Section "BS2_VORLAN"
  ; An update replaces the programs of a service that is stopped, and starts it again after.
  !insertmacro ServiceRunning
  StrCpy $R8 $R9
  !insertmacro StopService
  SetOutPath "$INSTDIR"
  File "${SERVICE_EXE}"
!ifdef SETTINGS_DIR
  File /r "${SETTINGS_DIR}\*.*"
!endif
!ifdef SETTINGS_EXE
  File "${SETTINGS_EXE}"
!endif
  ${IfNot} ${FileExists} "$INSTDIR\bbdd.db3"
    FileOpen $0 "$INSTDIR\bbdd.db3" w
    FileClose $0
  ${EndIf}

  nsExec::ExecToStack 'sc query ${SERVICE}'
  Pop $0
  Pop $1
  ${If} $0 != 0
    nsExec::ExecToLog '"$INSTDIR\BS2_VORLAN.exe" --install'
    Pop $0
    ${If} $0 != 0
      DetailPrint "BS2_VORLAN.exe --install failed ($0)"
      SetErrorLevel 2
      Abort "The service ${SERVICE} could not be registered"
    ${EndIf}
  ${EndIf}

!ifdef SETTINGS_DIR | SETTINGS_EXE
  CreateShortCut "${SHORTCUT}" "$INSTDIR\BS2_VORLAN_Settings.exe" "" "$INSTDIR\BS2_VORLAN_Settings.exe" 0 \
    SW_SHOWNORMAL "" "VORLAN Access To Biostar 2 settings"
!endif

  ${If} $R8 == 1
    nsExec::ExecToLog 'sc start ${SERVICE}'
    Pop $0
    ${If} $0 != 0
      DetailPrint "${SERVICE} could not be started again ($0): start it from the settings program"
      SetErrorLevel 3
    ${EndIf}
  ${EndIf}

  WriteUninstaller "$INSTDIR\uninstall.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "VORLAN Access To Biostar 2"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
  !insertmacro StopService
  nsExec::ExecToLog '"$INSTDIR\BS2_VORLAN.exe" --uninstall'
  Pop $0

  Delete "$INSTDIR\BS2_VORLAN.exe"
  Delete "$INSTDIR\BS2_VORLAN_Settings.exe"
  ; What windeployqt lays down beside the settings program.
  Delete "$INSTDIR\Qt6*.dll"
  Delete "$INSTDIR\*.dll"
  RMDir /r "$INSTDIR\platforms"
  RMDir /r "$INSTDIR\styles"
  RMDir /r "$INSTDIR\imageformats"
  RMDir /r "$INSTDIR\iconengines"
  RMDir /r "$INSTDIR\generic"
  RMDir /r "$INSTDIR\networkinformation"
  RMDir /r "$INSTDIR\tls"
  RMDir /r "$INSTDIR\translations"
  Delete "$INSTDIR\uninstall.exe"
  Delete "${SHORTCUT}"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"

  ; The journal, the logs, the audit trail, the status and the settings stay unless asked.
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/PURGE" $1
  ${IfNot} ${Errors}
    ; The journal with its SQLite side files, its lock and the damaged copies set aside.
    Delete "$INSTDIR\bbdd.db3*"
    ; Each with the temporary file it is written through.
    Delete "$INSTDIR\status.json*"
    Delete "$INSTDIR\brake-release.json*"
    Delete "$INSTDIR\group-names.json*"
    Delete "$INSTDIR\alert-state.json*"
    Delete "$INSTDIR\people.json*"
    RMDir /r "$INSTDIR\logs"
    RMDir /r "$INSTDIR\audit"
    DeleteRegKey HKLM "${CONF_KEY}"
  ${EndIf}
  RMDir "$INSTDIR"
SectionEnd
