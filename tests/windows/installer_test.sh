#!/usr/bin/env bash
# The per-user installer under Wine: a silent install (/S) registers the
# program for the user, a silent uninstall leaves nothing behind but the
# user's data folder.
#   installer_test.sh SETUP.exe
# Expects the Wine environment of scripts/windows/wine-env.sh.
set -uo pipefail
setup=$1
WINE=${WINE:-/usr/lib/wine/wine64}
[ -x "$WINE" ] || WINE=$(command -v wine64 || command -v wine)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
unix() { "$WINE" winepath -u "$1" 2>/dev/null; }
winvar() { "$WINE" cmd /c echo "%$1%" 2>/dev/null | tr -d '\r'; }
query() { "$WINE" reg query "$@" >/dev/null 2>&1; }
export VERIMO_HOME="Z:${tmp//\//\\}\\data" VERIMO_INSTANCE="setup-$$" VERIMO_LANG=en
unset VERIMO_NO_BROWSER
mkdir -p "$tmp/data"
# Every page the program opens reaches Wine's browser launcher, which is
# told to start this recorder instead of a Linux browser.
opened=$tmp/opened
printf '#!/bin/sh\necho "$@" >>"%s"\n' "$opened" >"$tmp/browser"
chmod +x "$tmp/browser"
"$WINE" reg add 'HKCU\Software\Wine\WineBrowser' /v Browsers /d "$tmp/browser" /f >/dev/null 2>&1
log=$tmp/data/verimo.log
instdir=$(unix "$(winvar LOCALAPPDATA)\\Programs\\Verimo")
lnk=$(unix "$(winvar APPDATA)\\Microsoft\\Windows\\Start Menu\\Programs\\Verimo.lnk")
uninst='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Verimo'
verb='HKCU\Software\Classes\*\shell\Verimo'

echo "== $(basename "$setup") /S"
"$WINE" "$setup" /S
rc=$?
[ $rc -eq 0 ] || fail "the silent install ended with code $rc"
# The installer has the program register itself, and opens no page.
grep -qs 'installed to' "$log" || fail "the program did not register itself: $(cat "$log" 2>/dev/null)"
[ -f "$instdir/Verimo.exe" ] || fail "no Verimo.exe in $instdir"
[ -f "$instdir/uninstall.exe" ] || fail "no uninstaller in $instdir"
query "$uninst" || fail "no uninstall entry"
query "$verb" || fail "no context-menu entry"
[ -s "$lnk" ] || fail "no Start-menu shortcut"
# Started from the Start menu the program opens its page (or, when the
# installation left an instance running, that one is asked to): once a page
# is recorded, the installation's settings page would have been as well.
"$WINE" "$instdir/Verimo.exe" >/dev/null 2>&1 &
for _ in $(seq 150); do
  [ -s "$opened" ] && break
  sleep 0.2
done
[ -s "$opened" ] || fail "a plain start opened no page, so the silent install's check proves nothing"
grep -q '#settings' "$opened" && fail "the silent install opened its settings page: $(cat "$opened")"
# The page's instance holds the data folder; it is ended by its process id.
pid=$(sed -n 's/.* started (pid \([0-9]*\),.*/\1/p' "$log" | tail -1)
[ -n "$pid" ] && "$WINE" taskkill /f /pid "$pid" >/dev/null 2>&1
for _ in $(seq 100); do
  "$WINE" tasklist 2>/dev/null | grep -q "Verimo.exe *$pid " || break
  sleep 0.1
done

echo "== uninstall.exe /S"
# _?= keeps the uninstaller in its folder, so that waiting for it works.
"$WINE" "$instdir/uninstall.exe" /S "_?=$("$WINE" winepath -w "$instdir" 2>/dev/null | tr -d '\r')"
rc=$?
[ $rc -eq 0 ] || fail "the silent uninstall ended with code $rc"
# The program's folder goes once nothing runs from it any more.
for _ in $(seq 150); do
  [ -e "$instdir" ] || break
  sleep 0.2
done
[ -e "$instdir" ] && fail "the uninstall left $instdir: $(ls -A "$instdir")"
query "$uninst" && fail "the uninstall entry is left"
query "$verb" && fail "the context-menu entry is left"
query 'HKCU\Software\Classes\.verimo' && fail "the .verimo association is left"
[ -e "$lnk" ] && fail "the shortcut is left"
[ -f "$log" ] || fail "the data folder went as well"
[ $failures -eq 0 ] || exit 1
echo "The installer under Wine: silent install and uninstall as intended"
