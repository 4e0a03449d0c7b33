; The setup program of FerroWind VPN: installs the client with mihomo.exe and its geodata per
; machine into Program Files\FerroWind VPN, with a Start-menu shortcut and the Add/Remove
; Programs entry, and writes the uninstaller. Built by CMake (packaging/setup/CMakeLists.txt),
; which defines FW_VERSION, FW_VERSION_QUAD, FW_DISPLAY_NAME, FW_PUBLISHER, FW_STAGE (the folder
; with the three items), FW_ICON and FW_OUTFILE.
;
; The uninstaller first makes sure the client is not running (it asks the user to exit it; a
; silent uninstall closes its window as the tray's "退出" does and waits for the process), then
; runs "FerroWindVPN.exe --remove-startup", which restores a system proxy left by a crashed run
; and removes the logon task and startup.bin, and then removes the installed files, the shortcut
; and the entry. The user's data folder stays unless the user ticks its box.

Unicode true
; 64-bit: Program Files, the 64-bit registry view, and no silent no-op under a 64-bit-only Wine.
Target amd64-unicode
ManifestDPIAware true
RequestExecutionLevel admin
SetCompressor /SOLID lzma

!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh
!include WinMessages.nsh
!include nsDialogs.nsh

!define FW_UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\FerroWindVPN"
!define FW_PROGRAM "FerroWindVPN.exe"
; The client's main window title and its single-instance mutex.
!define FW_WINDOW_TITLE "FerroWind VPN"
!define FW_INSTANCE_MUTEX "Local\Ferrowind.VPN.App"
!define FW_DATA_FOLDER "FerroWind VPN"
!define FW_SHORTCUT "$SMPROGRAMS\FerroWind VPN.lnk"
; How long a closing client may take to end (its closing handler stops the core and puts the
; system proxy back), in milliseconds.
!define FW_CLOSE_WAIT 60000

Name "${FW_DISPLAY_NAME}"
OutFile "${FW_OUTFILE}"
InstallDir "$PROGRAMFILES64\FerroWind VPN"
; An upgrade goes where the first install went.
InstallDirRegKey HKLM "${FW_UNINSTALL_KEY}" "InstallLocation"
BrandingText "${FW_DISPLAY_NAME} ${FW_VERSION}"
ShowInstDetails show
ShowUninstDetails show

!define MUI_ICON "${FW_ICON}"
!define MUI_UNICON "${FW_ICON}"
!define MUI_ABORTWARNING
!define MUI_FINISHPAGE_RUN "$INSTDIR\${FW_PROGRAM}"
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
; The uninstaller's first page confirms and holds the box that also removes the user's data.
UninstPage custom un.confirmPage un.confirmPageLeave
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "SimpChinese"

LangString clientRunning ${LANG_SIMPCHINESE} "FerroWind VPN 正在运行。请从通知区域图标的菜单中选择“退出”，然后点击“重试”。"
LangString clientStillRunning ${LANG_SIMPCHINESE} "FerroWind VPN 没有退出，无法继续。"
LangString clientCloseCancelled ${LANG_SIMPCHINESE} "FerroWind VPN 仍在运行，已取消。"
LangString confirmTitle ${LANG_SIMPCHINESE} "卸载 FerroWind VPN"
LangString confirmSubtitle ${LANG_SIMPCHINESE} "从这台电脑上删除 FerroWind VPN。"
LangString confirmText ${LANG_SIMPCHINESE} "将删除 FerroWind VPN 和它的登录启动任务。安装文件夹：$\r$\n$INSTDIR"
LangString removeDataBox ${LANG_SIMPCHINESE} "同时删除我的用户数据（订阅、配置和启动设置）"
LangString uninstallButton ${LANG_SIMPCHINESE} "卸载(&U)"

; Whether the user ticked the box; empty in a silent uninstall, which shows no page.
Var removeData
Var removeDataBox

VIProductVersion "${FW_VERSION_QUAD}"
VIFileVersion "${FW_VERSION_QUAD}"
VIAddVersionKey /LANG=${LANG_SIMPCHINESE} "ProductName" "${FW_DISPLAY_NAME}"
VIAddVersionKey /LANG=${LANG_SIMPCHINESE} "CompanyName" "${FW_PUBLISHER}"
VIAddVersionKey /LANG=${LANG_SIMPCHINESE} "LegalCopyright" "Copyright (C) ${FW_PUBLISHER}"
VIAddVersionKey /LANG=${LANG_SIMPCHINESE} "FileDescription" "${FW_DISPLAY_NAME} ${FW_VERSION}"
VIAddVersionKey /LANG=${LANG_SIMPCHINESE} "FileVersion" "${FW_VERSION}"
VIAddVersionKey /LANG=${LANG_SIMPCHINESE} "ProductVersion" "${FW_VERSION}"

; closeClient: returns once no client runs in this session. A client is running while its
; window exists or its single-instance mutex is held (the window may already be gone while the
; process still stops the core). Interactively the user is asked to exit it; silently its window
; gets WM_CLOSE, which ends the program as closing the window does, and the process is waited
; for. Aborts when the user cancels or the client does not end.
!macro FW_CLOSE_CLIENT un
Function ${un}closeClient
  Push $0
  Push $1
  Push $2
  Push $3
  StrCpy $3 0 ; milliseconds waited for a client without a window
  ${Do}
    FindWindow $0 "" "${FW_WINDOW_TITLE}"
    ${If} $0 <> 0
      ${IfNot} ${Silent}
        MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "$(clientRunning)" IDRETRY +2
        Abort "$(clientCloseCancelled)"
        StrCpy $3 0
        ${Continue}
      ${EndIf}
      DetailPrint "Closing the running FerroWind VPN"
      StrCpy $1 0
      System::Call "user32::GetWindowThreadProcessId(p r0, *i .r1) i"
      System::Call "kernel32::OpenProcess(i 0x00100000, i 0, i r1) p .r2" ; SYNCHRONIZE
      System::Call "user32::PostMessageW(p r0, i ${WM_CLOSE}, p 0, p 0) i"
      ${If} $2 P<> 0
        System::Call "kernel32::WaitForSingleObject(p r2, i ${FW_CLOSE_WAIT}) i .r1"
        System::Call "kernel32::CloseHandle(p r2)"
        ${If} $1 <> 0 ; not WAIT_OBJECT_0
          SetErrorLevel 3
          Abort "$(clientStillRunning)"
        ${EndIf}
      ${Else}
        Sleep 100 ; the window is looked up again
        IntOp $3 $3 + 100
        ${If} $3 >= ${FW_CLOSE_WAIT}
          SetErrorLevel 3
          Abort "$(clientStillRunning)"
        ${EndIf}
        ${Continue}
      ${EndIf}
      StrCpy $3 0
      ${Continue}
    ${EndIf}
    System::Call "kernel32::OpenMutexW(i 0x00100000, i 0, w '${FW_INSTANCE_MUTEX}') p .r2"
    ${If} $2 P= 0
      ${Break}
    ${EndIf}
    System::Call "kernel32::CloseHandle(p r2)"
    ${If} $3 >= ${FW_CLOSE_WAIT}
      ${IfNot} ${Silent}
        MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "$(clientRunning)" IDRETRY +2
        Abort "$(clientCloseCancelled)"
        StrCpy $3 0
        ${Continue}
      ${EndIf}
      SetErrorLevel 3
      Abort "$(clientStillRunning)"
    ${EndIf}
    Sleep 100
    IntOp $3 $3 + 100
  ${Loop}
  Pop $3
  Pop $2
  Pop $1
  Pop $0
FunctionEnd
!macroend
!insertmacro FW_CLOSE_CLIENT ""
!insertmacro FW_CLOSE_CLIENT "un."

Section "FerroWind VPN" secClient
  SectionIn RO
  ; An upgrade replaces the files of a client that may be running.
  Call closeClient

  SetOutPath "$INSTDIR"
  File "${FW_STAGE}/${FW_PROGRAM}"
  File "${FW_STAGE}/mihomo.exe"
  SetOutPath "$INSTDIR\geodata"
  File "${FW_STAGE}/geodata/GeoSite.dat"
  File "${FW_STAGE}/geodata/GeoIP.dat"
  File "${FW_STAGE}/geodata/geoip.metadb"
  File "${FW_STAGE}/geodata/ASN.mmdb"
  SetOutPath "$INSTDIR"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  SetShellVarContext all
  CreateShortcut "${FW_SHORTCUT}" "$INSTDIR\${FW_PROGRAM}" "" "$INSTDIR\${FW_PROGRAM}" 0

  WriteRegStr HKLM "${FW_UNINSTALL_KEY}" "DisplayName" "${FW_DISPLAY_NAME}"
  WriteRegStr HKLM "${FW_UNINSTALL_KEY}" "DisplayVersion" "${FW_VERSION}"
  WriteRegStr HKLM "${FW_UNINSTALL_KEY}" "Publisher" "${FW_PUBLISHER}"
  WriteRegStr HKLM "${FW_UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${FW_PROGRAM},0"
  WriteRegStr HKLM "${FW_UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${FW_UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${FW_UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${FW_UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${FW_UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  IntFmt $0 "0x%08X" $0
  WriteRegDWORD HKLM "${FW_UNINSTALL_KEY}" "EstimatedSize" "$0"
SectionEnd

Function un.confirmPage
  !insertmacro MUI_HEADER_TEXT "$(confirmTitle)" "$(confirmSubtitle)"
  nsDialogs::Create 1018
  Pop $0
  ${If} $0 == error
    Abort
  ${EndIf}
  ${NSD_CreateLabel} 0 0 100% 40u "$(confirmText)"
  Pop $0
  ; Off by default: the data stays unless the user asks.
  ${NSD_CreateCheckbox} 0 50u 100% 12u "$(removeDataBox)"
  Pop $removeDataBox
  GetDlgItem $0 $HWNDPARENT 1
  SendMessage $0 ${WM_SETTEXT} 0 "STR:$(uninstallButton)"
  nsDialogs::Show
FunctionEnd

Function un.confirmPageLeave
  ${NSD_GetState} $removeDataBox $removeData
FunctionEnd

Section "un.FerroWind VPN" secUnClient
  ; Before --remove-startup: a second process exits at once while the client runs, and would
  ; leave the logon task in place.
  Call un.closeClient

  ${If} ${FileExists} "$INSTDIR\${FW_PROGRAM}"
    DetailPrint "Removing the logon task"
    ClearErrors
    ExecWait '"$INSTDIR\${FW_PROGRAM}" --remove-startup' $0
    ${If} ${Errors}
      DetailPrint "Could not run ${FW_PROGRAM} --remove-startup"
    ${EndIf}
  ${EndIf}

  ; Only what the setup program put there: the folder itself goes only when it is empty.
  Delete "$INSTDIR\${FW_PROGRAM}"
  Delete "$INSTDIR\mihomo.exe"
  Delete "$INSTDIR\geodata\GeoSite.dat"
  Delete "$INSTDIR\geodata\GeoIP.dat"
  Delete "$INSTDIR\geodata\geoip.metadb"
  Delete "$INSTDIR\geodata\ASN.mmdb"
  RMDir "$INSTDIR\geodata"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"

  SetShellVarContext all
  Delete "${FW_SHORTCUT}"
  DeleteRegKey HKLM "${FW_UNINSTALL_KEY}"
SectionEnd

Section "un.user data" secUnData
  ${If} $removeData == ${BST_CHECKED}
    SetShellVarContext current
    DetailPrint "Removing the user's data"
    RMDir /r "$LOCALAPPDATA\${FW_DATA_FOLDER}"
  ${EndIf}
SectionEnd
