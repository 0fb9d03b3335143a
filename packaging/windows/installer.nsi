; The per-user installer of Verimo: no administrator rights, everything in
; the user's profile. It puts Verimo.exe where the program installs itself
; and lets the program register itself ("Verimo.exe install"), so that the
; registry entries, the shortcut and the uninstall entry are exactly the
; program's own; a silent install (/S) opens no window. The uninstaller
; runs "Verimo.exe uninstall --quiet", which removes all of that and the
; program's folder; the data folder stays.
;   makensis -DVERSION=3.0.0 -DEXE=path\Verimo.exe -DOUT=Verimo-3.0.0-setup.exe installer.nsi
Unicode true
Target amd64-unicode
RequestExecutionLevel user
SetCompressor /SOLID lzma

Name "Verimo ${VERSION}"
OutFile "${OUT}"
InstallDir "$LOCALAPPDATA\Programs\Verimo"
Icon "${ICON}"
UninstallIcon "${ICON}"
ShowInstDetails nevershow
ShowUninstDetails nevershow
VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "Verimo"
VIAddVersionKey "CompanyName" "Corvana"
VIAddVersionKey "LegalCopyright" "Corvana"
VIAddVersionKey "FileDescription" "Verimo ${VERSION} Setup"
VIAddVersionKey "FileVersion" "${VERSION}.0"
VIAddVersionKey "ProductVersion" "${VERSION}"

Page instfiles
UninstPage instfiles

!define UNINST_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Verimo"

Section "Verimo"
  SetOutPath "$INSTDIR"
  IfSilent 0 copy
  ; A running Verimo is asked to end first: it would show its page when
  ; told to install, and its executable cannot be replaced while it runs.
  IfFileExists "$INSTDIR\Verimo.exe" 0 copy
  ExecWait '"$INSTDIR\Verimo.exe" quit'
copy:
  File "${EXE}"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  IfSilent silent
  ; The program registers itself and opens its settings page; the installer
  ; does not wait for the page to be closed.
  Exec '"$INSTDIR\Verimo.exe" install --quiet'
  Goto done
silent:
  ; A silent install opens nothing: the program registers itself with the
  ; browser switched off for it. Once its uninstall entry is back, it is
  ; told to end (it finishes the registration before it acts on that), so
  ; that no instance that cannot open its page stays behind.
  DeleteRegKey HKCU "${UNINST_KEY}"
  System::Call 'kernel32::SetEnvironmentVariableW(w "VERIMO_NO_BROWSER", w "1")'
  Exec '"$INSTDIR\Verimo.exe" install --quiet'
  StrCpy $0 0
wait:
  ReadRegStr $1 HKCU "${UNINST_KEY}" "UninstallString"
  StrCmp $1 "" 0 registered
  IntOp $0 $0 + 1
  IntCmp $0 300 registered
  Sleep 100
  Goto wait
registered:
  ExecWait '"$INSTDIR\Verimo.exe" quit'
done:
SectionEnd

Section "Uninstall"
  ExecWait '"$INSTDIR\Verimo.exe" uninstall --quiet'
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
SectionEnd
