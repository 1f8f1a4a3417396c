; The Windows installer: velocarta.exe, velocarta-unzip.exe and LEGGIMI.txt
; into Program Files, a Start-menu entry and an uninstaller that takes all
; of it away again. The user's settings stay in %APPDATA%\Velocarta, where
; the program keeps them when its folder is an installed one.
;
;   makensis -DVERSION=0.1 -DSTAGE=<folder with the files> -DOUTFILE=<setup.exe> -DICON=<velocarta.ico> velocarta.nsi
; 64-bit like the programs it installs (and Wine without its 32-bit part runs it)
Target amd64-unicode
SetCompressor /SOLID lzma

!include "MUI2.nsh"
!include "x64.nsh"

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Velocarta"

Name "Velocarta"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\Velocarta"
RequestExecutionLevel admin
BrandingText "Velocarta ${VERSION}"
VIProductVersion "${VERSION}.0.0"
VIAddVersionKey /LANG=1040 "ProductName" "Velocarta"
VIAddVersionKey /LANG=1040 "FileDescription" "Installazione di Velocarta"
VIAddVersionKey /LANG=1040 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1040 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1040 "LegalCopyright" "© 2026 Tarpone"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_RUN "$INSTDIR\velocarta.exe"
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "Italian"

Function .onInit
  ${IfNot} ${RunningX64}
    MessageBox MB_ICONSTOP "Velocarta richiede Windows a 64 bit."
    Abort
  ${EndIf}
  SetRegView 64
FunctionEnd

Function un.onInit
  SetRegView 64
FunctionEnd

Section "Velocarta"
  SetOutPath "$INSTDIR"
  File "${STAGE}\velocarta.exe"
  File "${STAGE}\velocarta-unzip.exe"
  File "${STAGE}\LEGGIMI.txt"
  ; Its presence marks the folder as an installed one: the program then keeps
  ; its settings per user (DataLocation).
  WriteUninstaller "$INSTDIR\uninstall.exe"

  SetShellVarContext all
  CreateShortcut "$SMPROGRAMS\Velocarta.lnk" "$INSTDIR\velocarta.exe"

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "Velocarta"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "Velocarta"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\velocarta.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
  SetShellVarContext all
  Delete "$SMPROGRAMS\Velocarta.lnk"
  Delete "$INSTDIR\velocarta.exe"
  Delete "$INSTDIR\velocarta-unzip.exe"
  Delete "$INSTDIR\LEGGIMI.txt"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
