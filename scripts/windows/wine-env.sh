# Sourced: a fresh Wine prefix of its own in the build folder $1, with its
# own HOME, no desktop menu entries and no Mono or Gecko installers, and the
# Wine server running before the first test (otherwise every test program
# waits for the server's start-up).
wine_build=$(cd "$1" && pwd)
export WINEPREFIX=$wine_build/wine-prefix
export HOME=$wine_build/wine-home
export WINEDEBUG=-all
export WINEDLLOVERRIDES="winemenubuilder.exe=d;mscoree=d;mshtml=d"
export WINEARCH=win64
unset DISPLAY WAYLAND_DISPLAY
WINE=/usr/lib/wine/wine64
[ -x "$WINE" ] || WINE=$(command -v wine64 || command -v wine)
WINESERVER=/usr/lib/wine/wineserver
[ -x "$WINESERVER" ] || WINESERVER=$(command -v wineserver)
rm -rf "$WINEPREFIX" "$HOME"
mkdir -p "$HOME" "$WINEPREFIX"
"$WINESERVER" -p
"$WINE" wineboot -i >/dev/null 2>&1
