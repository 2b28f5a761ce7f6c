; Installer of the upload program: for the current user, without administrator rights.
;   makensis -DVERSION_NSH=<build>/version.nsh -DFILES=<list.nsh> -DSOURCE=<portable folder>
;            -DOUTFILE=<setup.exe> [-DSIGN=<signing command>] installer.nsi
; (scripts/build-windows.sh calls it.) FILES names every file of the portable folder, made when
; it was built: the setup file installs exactly these, and the uninstaller removes exactly these,
; never what else the user keeps in the folder. The list goes into the folder too
; (QuelmarkUpload.files): a later version removes what an older one installed and it no longer
; ships. A QuelmarkUpload.ini lying beside the setup file is installed beside the program, where
; the program reads it, when there are no settings yet or it is newer than those there (a settings
; file left in a download folder from before the maker renewed the password must not bring the
; old password back); an older one that differs only when the user agrees, and never silently
; (/S). Without one, the settings already there are kept.
Unicode true
; The program is 64-bit, and so is the installer (it also runs on a Wine without 32-bit support).
Target amd64-unicode
!include "MUI2.nsh"
!include "LogicLib.nsh"
!include "TextFunc.nsh"
!include "WordFunc.nsh"
!include "${VERSION_NSH}"
!include "${FILES}"

!define APP "QuelmarkUpload"
!define DISPLAY "Quelmark Dateiübertragung"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${APP}"
; What this setup installed, one file a line.
!define LIST "${APP}.files"

Name "${DISPLAY} ${VERSION}"
OutFile "${OUTFILE}"
RequestExecutionLevel user
InstallDir "$LOCALAPPDATA\Programs\${APP}"
InstallDirRegKey HKCU "Software\${APP}" "InstallDir"
SetCompressor /SOLID lzma
ShowInstDetails nevershow
; The line above the buttons names the maker, not the tool the setup was made with.
BrandingText "${COMPANY}"
; A file that cannot be written stops the setup (Retry or Cancel; silently: an error) instead of
; being skipped and leaving the old one beside the new ones.
AllowSkipFiles off

!ifdef SIGN
    ; The uninstaller is made here and written by the setup file on the customer's PC: it is
    ; signed before it goes in, the setup file after it is complete.
    !uninstfinalize '${SIGN} "%1"' = 0
    !finalize '${SIGN} "%1"' = 0
!endif

!define MUI_ICON "${__FILEDIR__}\..\..\src\app\resources\${APP}.ico"
!define MUI_UNICON "${__FILEDIR__}\..\..\src\app\resources\${APP}.ico"
!define MUI_ABORTWARNING
!define MUI_PAGE_CUSTOMFUNCTION_LEAVE DirectoryLeave
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_RUN "$INSTDIR\${APP}.exe"
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "German"

VIProductVersion "${VERSION4}"
VIFileVersion "${VERSION4}"
VIAddVersionKey /LANG=${LANG_GERMAN} "CompanyName" "${COMPANY}"
VIAddVersionKey /LANG=${LANG_GERMAN} "FileDescription" "Installation: ${PRODUCT}"
VIAddVersionKey /LANG=${LANG_GERMAN} "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_GERMAN} "LegalCopyright" "${COPYRIGHT}"
VIAddVersionKey /LANG=${LANG_GERMAN} "OriginalFilename" "${APP}-Setup.exe"
VIAddVersionKey /LANG=${LANG_GERMAN} "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=${LANG_GERMAN} "ProductVersion" "${VERSION}"

; Sets $busy to the first of the program's files in $INSTDIR that cannot be opened for writing
; (empty when there is none). Windows refuses that for a running program and the DLLs it has
; loaded; opening without writing changes nothing.
Var busy
!macro CHECK_REPLACEABLE FILE
    ${If} $busy == ""
    ${AndIf} ${FileExists} "$INSTDIR\${FILE}"
        ClearErrors
        FileOpen $R8 "$INSTDIR\${FILE}" a
        ${If} ${Errors}
            StrCpy $busy "${FILE}"
        ${Else}
            FileClose $R8
        ${EndIf}
    ${EndIf}
!macroend

; Waits until the program in $INSTDIR has been ended: asks the user to end it and try again.
; $R9 is "" when every file can be replaced, else "busy" (the user cancelled, or the setup runs
; silently, where nobody can be asked).
!macro WAIT_UNTIL_ENDED UN
Function ${UN}WaitUntilEnded
    check:
        StrCpy $busy ""
        !insertmacro QM_FOR_EACH_FILE CHECK_REPLACEABLE
        StrCpy $R9 ""
        StrCmp $busy "" done
        StrCpy $R9 "busy"
        DetailPrint "In Gebrauch: $INSTDIR\$busy"
        MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION \
            "${DISPLAY} läuft noch.$\r$\n$\r$\nBitte beenden Sie das Programm und klicken Sie dann auf „Wiederholen“." \
            /SD IDCANCEL IDRETRY check
    done:
FunctionEnd
!macroend
!insertmacro WAIT_UNTIL_ENDED ""
!insertmacro WAIT_UNTIL_ENDED "un."

; With the folder chosen: ask there, while the user can still cancel or pick another folder.
Function DirectoryLeave
    Call WaitUntilEnded
    ${If} $R9 != ""
        Abort
    ${EndIf}
FunctionEnd

!macro INSTALL_FILE FILE
    File "/oname=${FILE}" "${SOURCE}\${FILE}"
!macroend
!macro MAKE_FOLDER FOLDER
    CreateDirectory "$INSTDIR\${FOLDER}"
!macroend
!macro REMOVE_FILE FILE
    Delete "$INSTDIR\${FILE}"
!macroend
!macro REMOVE_FOLDER_IF_EMPTY FOLDER
    RMDir "$INSTDIR\${FOLDER}"
!macroend

; Removes the files that the version installed before listed and this one does not ship. An
; entry that would lead out of the folder is passed over: the list lies in the user's folder.
Var entry
Var listed
!macro IS_LISTED FILE
    ${If} $entry == "${FILE}"
        StrCpy $listed "1"
    ${EndIf}
!macroend
Function RemoveDropped
    ClearErrors
    FileOpen $R7 "$INSTDIR\${LIST}" r
    IfErrors done
    next:
        ClearErrors
        FileRead $R7 $entry
        IfErrors close
        ${TrimNewLines} "$entry" $entry
        StrCmp $entry "" next
        StrCpy $R6 $entry 1
        StrCmp $R6 "\" next
        ${WordFind} "$entry" ".." "E#" $R6
        IfErrors 0 next
        ${WordFind} "$entry" ":" "E#" $R6
        IfErrors 0 next
        StrCpy $listed ""
        !insertmacro QM_FOR_EACH_FILE IS_LISTED
        ${If} $listed == ""
            DetailPrint "Nicht mehr Teil des Programms: $INSTDIR\$entry"
            Delete "$INSTDIR\$entry"
        ${EndIf}
        Goto next
    close:
        FileClose $R7
    done:
FunctionEnd

!macro WRITE_ENTRY FILE
    FileWrite $R7 "${FILE}$\r$\n"
!macroend

; $R5 "same" when the two files ($R1, $R2) hold the same lines, else "".
Function SameLines
    StrCpy $R5 ""
    ClearErrors
    FileOpen $R3 $R1 r
    IfErrors done
    FileOpen $R4 $R2 r
    IfErrors close1
    next:
        StrCpy $R0 ""
        ClearErrors
        FileRead $R3 $R6
        IfErrors 0 second
        StrCpy $R0 "end"
    second:
        ClearErrors
        FileRead $R4 $R7
        IfErrors secondEnded
        StrCmp $R0 "end" close
        StrCmpS $R6 $R7 next close
    secondEnded:
        StrCmp $R0 "end" 0 close
        StrCpy $R5 "same"
    close:
        FileClose $R4
    close1:
        FileClose $R3
    done:
FunctionEnd

; The settings beside the setup file: taken when there are none here yet or they are newer than
; these; older ones that differ only when the user says so (silently: kept as they are).
Function TakeSettings
    ${IfNot} ${FileExists} "$INSTDIR\${APP}.ini"
        CopyFiles /SILENT "$EXEDIR\${APP}.ini" "$INSTDIR\${APP}.ini"
        Return
    ${EndIf}
    GetFileTime "$EXEDIR\${APP}.ini" $R1 $R2
    GetFileTime "$INSTDIR\${APP}.ini" $R3 $R4
    IntCmpU $R1 $R3 0 older newer
    IntCmpU $R2 $R4 older older newer
    newer:
        CopyFiles /SILENT "$EXEDIR\${APP}.ini" "$INSTDIR\${APP}.ini"
        Return
    older:
        StrCpy $R1 "$EXEDIR\${APP}.ini"
        StrCpy $R2 "$INSTDIR\${APP}.ini"
        Call SameLines
        StrCmp $R5 "same" done
        DetailPrint "Ältere Einstellungen neben dem Setup: $EXEDIR\${APP}.ini"
        MessageBox MB_YESNO|MB_ICONQUESTION|MB_DEFBUTTON2 \
            "Neben dem Setup liegt eine Einstellungsdatei (${APP}.ini), die älter ist als die installierte.$\r$\n$\r$\nSoll sie die installierten Einstellungen ersetzen? Wählen Sie „Nein“, wenn Sie nicht sicher sind: Eine ältere Datei kann ein nicht mehr gültiges Kennwort enthalten." \
            /SD IDNO IDNO done
        CopyFiles /SILENT "$EXEDIR\${APP}.ini" "$INSTDIR\${APP}.ini"
    done:
FunctionEnd

Section "Programm"
    SetShellVarContext current
    ; Asked again here: the setup runs silently (no page), or the program was started since.
    ; Nothing has been written yet, so a cancel leaves the old program as it was.
    Call WaitUntilEnded
    ${If} $R9 != ""
        SetErrorLevel 2
        Abort "${DISPLAY} läuft noch: nichts wurde geändert."
    ${EndIf}
    SetOutPath "$INSTDIR"
    Call RemoveDropped
    !insertmacro QM_FOR_EACH_FOLDER MAKE_FOLDER
    !insertmacro QM_FOR_EACH_FILE INSTALL_FILE
    FileOpen $R7 "$INSTDIR\${LIST}" w
    !insertmacro QM_FOR_EACH_FILE WRITE_ENTRY
    FileClose $R7
    ; The settings the maker handed out with the setup file. They hold the FTP and mail
    ; logins: only the user's own folder gets them.
    ${If} ${FileExists} "$EXEDIR\${APP}.ini"
        Call TakeSettings
    ${EndIf}
    CreateShortCut "$SMPROGRAMS\${DISPLAY}.lnk" "$INSTDIR\${APP}.exe"
    WriteUninstaller "$INSTDIR\Uninstall.exe"
    WriteRegStr HKCU "Software\${APP}" "InstallDir" "$INSTDIR"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${DISPLAY}"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${COMPANY}"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${APP}.exe"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
    WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /S'
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
    SetShellVarContext current
    ; A running program would keep some of its files and lose others.
    Call un.WaitUntilEnded
    ${If} $R9 != ""
        SetErrorLevel 2
        Abort "${DISPLAY} läuft noch: nichts wurde entfernt."
    ${EndIf}
    Delete "$SMPROGRAMS\${DISPLAY}.lnk"
    ; What the setup file put there, the settings with their passwords included; a folder only
    ; when nothing else is left in it (the user may have chosen a folder of theirs).
    !insertmacro QM_FOR_EACH_FILE REMOVE_FILE
    Delete "$INSTDIR\${APP}.ini"
    Delete "$INSTDIR\${LIST}"
    Delete "$INSTDIR\Uninstall.exe"
    !insertmacro QM_FOR_EACH_FOLDER REMOVE_FOLDER_IF_EMPTY
    RMDir "$INSTDIR"
    DeleteRegKey HKCU "${UNINSTALL_KEY}"
    DeleteRegKey HKCU "Software\${APP}"
SectionEnd
