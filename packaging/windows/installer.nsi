; Installer of the upload program: for the current user, without administrator rights.
; makensis -DVERSION=1.24 -DSOURCE=<portable folder> -DOUTFILE=<setup.exe> installer.nsi
; (scripts/build-windows.sh calls it.) A QuelmarkUpload.ini lying beside the setup file is
; installed beside the program, where the program reads it.
Unicode true
; The program is 64-bit, and so is the installer (it also runs on a Wine without 32-bit support).
Target amd64-unicode
!include "MUI2.nsh"

!define APP "QuelmarkUpload"
!define DISPLAY "Quelmark Dateiübertragung"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${APP}"

Name "${DISPLAY} ${VERSION}"
OutFile "${OUTFILE}"
RequestExecutionLevel user
InstallDir "$LOCALAPPDATA\Programs\${APP}"
InstallDirRegKey HKCU "Software\${APP}" "InstallDir"
SetCompressor /SOLID lzma
ShowInstDetails nevershow

!define MUI_ABORTWARNING
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_RUN "$INSTDIR\${APP}.exe"
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "German"

Section "Programm"
    SetShellVarContext current
    SetOutPath "$INSTDIR"
    File /r "${SOURCE}\*.*"
    ; The settings the maker handed out with the setup file. They hold the FTP and mail
    ; logins: only the user's own folder gets them.
    IfFileExists "$EXEDIR\${APP}.ini" 0 +2
        CopyFiles /SILENT "$EXEDIR\${APP}.ini" "$INSTDIR\${APP}.ini"
    CreateShortCut "$SMPROGRAMS\${DISPLAY}.lnk" "$INSTDIR\${APP}.exe"
    WriteUninstaller "$INSTDIR\Uninstall.exe"
    WriteRegStr HKCU "Software\${APP}" "InstallDir" "$INSTDIR"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${DISPLAY}"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "Quelmark EDV-Systeme"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${APP}.exe"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
    WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /S'
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
    SetShellVarContext current
    Delete "$SMPROGRAMS\${DISPLAY}.lnk"
    ; What the installer put there, the settings with their passwords included; the folder
    ; itself only when nothing else is left in it (the user may have chosen a folder of theirs).
    Delete "$INSTDIR\${APP}.exe"
    Delete "$INSTDIR\${APP}.ini"
    Delete "$INSTDIR\qt.conf"
    Delete "$INSTDIR\*.dll"
    RMDir /r "$INSTDIR\platforms"
    RMDir /r "$INSTDIR\styles"
    RMDir /r "$INSTDIR\imageformats"
    RMDir /r "$INSTDIR\translations"
    Delete "$INSTDIR\Uninstall.exe"
    RMDir "$INSTDIR"
    DeleteRegKey HKCU "${UNINSTALL_KEY}"
    DeleteRegKey HKCU "Software\${APP}"
SectionEnd
