; The per-user installer of Verimo: no administrator rights, everything in
; the user's profile. It puts Verimo.exe where the program installs itself
; and lets the program register itself ("Verimo.exe install"), so that the
; registry entries, the shortcut and the uninstall entry are exactly the
; program's own. The uninstaller runs "Verimo.exe uninstall --quiet", which
; removes all of that and the program's folder; the data folder stays.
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

Section "Verimo"
  SetOutPath "$INSTDIR"
  File "${EXE}"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  ; The program registers itself and opens its settings page; the installer
  ; does not wait for the page to be closed.
  Exec '"$INSTDIR\Verimo.exe" install --quiet'
SectionEnd

Section "Uninstall"
  ExecWait '"$INSTDIR\Verimo.exe" uninstall --quiet'
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
SectionEnd
