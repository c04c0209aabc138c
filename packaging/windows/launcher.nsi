; The launcher's installer: installs valdoria-launcher.exe (and, when the build has one,
; WebView2Loader.dll beside it) for the current user, with an uninstaller and the per-user
; uninstall entry. No administrator rights are asked for.
;
; Defines, given by the build (packaging/windows/installer.cmake):
;   PRODUCT      product name, also the default folder's name     Valdoria Launcher
;   VERSION      version of the launcher                          0.1.1
;   FILE_VERSION the version in four numbers                      0.1.1.0
;   IDENTIFIER   the uninstall entry's key name                   com.valdoria.launcher
;   PUBLISHER    the uninstall entry's publisher                  Valdoria
;   LAUNCHER     the launcher to install, marked as carried by this installer
;   ICON         the installer's and the uninstaller's icon
;   OUTFILE      the installer to write
;   WEBVIEW2_LOADER (optional) Microsoft's WebView2Loader.dll for 64-bit programs
;
; Switches (the launcher's updater passes "/P /R /UPDATE /ARGS <its own arguments>"):
;   /P       passive: a progress bar only, no questions, closes by itself
;   /S       silent: no window at all (NSIS's own switch)
;   /R       start the installed launcher when done (only with /P or /S)
;   /UPDATE  replace the installation found in the uninstall entry, without asking for a folder,
;            once the launcher that started the update has let go of its file; files of the old
;            version that this one does not carry are removed
;   /ARGS    the rest of the command line: the arguments to start the launcher with (for /R)
;   /D=DIR   the installation folder (NSIS's own switch; last, unquoted)

Target amd64-unicode
RequestExecutionLevel user
ManifestDPIAware true
SetCompressor /SOLID lzma

!include LogicLib.nsh
!include FileFunc.nsh
!include StrFunc.nsh
${StrStr}

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${IDENTIFIER}"
!define LAUNCHER_FILE "valdoria-launcher.exe"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
Icon "${ICON}"
UninstallIcon "${ICON}"
BrandingText "${PRODUCT} ${VERSION}"
; The per-user programs folder; an existing installation's folder wins.
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
ShowInstDetails nevershow
ShowUninstDetails nevershow

VIProductVersion "${FILE_VERSION}"
VIFileVersion "${FILE_VERSION}"
VIAddVersionKey "ProductName" "${PRODUCT}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "CompanyName" "${PUBLISHER}"
VIAddVersionKey "FileDescription" "${PRODUCT} ${VERSION} Setup"
VIAddVersionKey "LegalCopyright" "${PUBLISHER}"

Var Passive
Var Relaunch
Var Update
Var LaunchArgs

Page directory SkipWhenUnattended
Page instfiles
UninstPage uninstConfirm un.SkipWhenSilent
UninstPage instfiles

; 1 in $R9 when the switch $R8 stands among the switches $R7 (padded with blanks), else 0.
Function HasSwitch
  ${StrStr} $R6 $R7 " $R8 "
  ${If} $R6 == ""
    StrCpy $R9 0
  ${Else}
    StrCpy $R9 1
  ${EndIf}
FunctionEnd

Function .onInit
  ${GetParameters} $0
  ; Everything after the first " /ARGS" belongs to the launcher; only what comes before it are
  ; switches of this installer.
  StrCpy $1 " $0 "
  ${StrStr} $2 $1 " /ARGS "
  ${If} $2 == ""
    StrCpy $R7 $1
    StrCpy $LaunchArgs ""
  ${Else}
    StrLen $3 $1
    StrLen $4 $2
    IntOp $3 $3 - $4
    StrCpy $R7 "$1" $3
    StrCpy $R7 "$R7 "
    ; Drop " /ARGS " and the blank added at the end.
    StrCpy $LaunchArgs $2 "" 7
    StrCpy $LaunchArgs $LaunchArgs -1
  ${EndIf}

  StrCpy $R8 "/P"
  Call HasSwitch
  StrCpy $Passive $R9
  StrCpy $R8 "/R"
  Call HasSwitch
  StrCpy $Relaunch $R9
  StrCpy $R8 "/UPDATE"
  Call HasSwitch
  StrCpy $Update $R9

  ${If} $Passive == 1
    SetAutoClose true
  ${EndIf}
FunctionEnd

Function SkipWhenUnattended
  ${If} $Passive == 1
  ${OrIf} $Update == 1
    Abort
  ${EndIf}
FunctionEnd

; Waits up to 30 s for the launcher that started the update to end, so that its file can be
; replaced.
Function WaitForLauncherToEnd
  ${IfNot} ${FileExists} "$INSTDIR\${LAUNCHER_FILE}"
    Return
  ${EndIf}
  StrCpy $1 0
  ${Do}
    ClearErrors
    FileOpen $0 "$INSTDIR\${LAUNCHER_FILE}" a
    ${IfNot} ${Errors}
      FileClose $0
      ${Break}
    ${EndIf}
    IntOp $1 $1 + 1
    ${If} $1 >= 150
      ${Break}
    ${EndIf}
    Sleep 200
  ${Loop}
FunctionEnd

Section "Install"
  SetOutPath "$INSTDIR"
  ${If} $Update == 1
    Call WaitForLauncherToEnd
    ; Nothing of the old version stays: files this build does not carry are gone afterwards.
    Delete "$INSTDIR\WebView2Loader.dll"
    Delete "$INSTDIR\uninstall.exe"
  ${EndIf}

  File "/oname=${LAUNCHER_FILE}" "${LAUNCHER}"
!ifdef WEBVIEW2_LOADER
  File "/oname=WebView2Loader.dll" "${WEBVIEW2_LOADER}"
!endif
  WriteUninstaller "$INSTDIR\uninstall.exe"

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$\"$INSTDIR\${LAUNCHER_FILE}$\""
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" "$\"$INSTDIR\uninstall.exe$\""
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" "$\"$INSTDIR\uninstall.exe$\" /S"
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

Function .onInstSuccess
  ; Starting again is for unattended runs; after an interactive one the user starts the launcher.
  ${If} $Relaunch == 1
    ${If} $Passive == 1
    ${OrIf} ${Silent}
      Exec '"$INSTDIR\${LAUNCHER_FILE}" $LaunchArgs'
    ${EndIf}
  ${EndIf}
FunctionEnd

Function un.SkipWhenSilent
  ${If} ${Silent}
    Abort
  ${EndIf}
FunctionEnd

Section "Uninstall"
  Delete "$INSTDIR\${LAUNCHER_FILE}"
  Delete "$INSTDIR\WebView2Loader.dll"
  Delete "$INSTDIR\uninstall.exe"
  ; Only if empty: the folder may have been chosen by the user and hold other things.
  RMDir "$INSTDIR"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
