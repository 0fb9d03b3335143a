#!/usr/bin/env bash
# Verimo.exe under Wine as a user runs it: a console seal and verification
# against the Linux development seal server, the proof read back by the Linux
# program, then installing for the user and uninstalling, with every registry
# value and the Start-menu shortcut looked at through Wine's own tools.
#   process_test.sh VERIMO_EXE LINUX_BUILD_DIR
# Expects the Wine environment of scripts/windows/wine-env.sh.
set -uo pipefail
exe=$1
linux=$2
WINE=${WINE:-/usr/lib/wine/wine64}
[ -x "$WINE" ] || WINE=$(command -v wine64 || command -v wine)
server_bin=$linux/sealserver/verimo-sealserver
verimo=$linux/src/cmd/verimo
tmp=$(mktemp -d)
server_pid=
failures=0
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
die() {
  echo "FAIL: $*" >&2
  exit 1
}
# The Windows form of a path of this machine (Wine's Z: drive).
winpath() { printf 'Z:%s' "${1//\//\\}"; }

"$server_bin" --listen 127.0.0.1:0 --db :memory: --batch-interval 200ms --anchor-delay 200ms \
  >"$tmp/server.out" 2>"$tmp/server.err" &
server_pid=$!
url=
for _ in $(seq 100); do
  url=$(sed -n 's/^listening on //p' "$tmp/server.out")
  [ -n "$url" ] && break
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.1
done
[ -n "$url" ] || die "the seal server did not start: $(cat "$tmp/server.err")"

mkdir -p "$tmp/data" "$tmp/files"
printf '{\n  "server": "%s",\n  "verifyEntry": true,\n  "autostart": true\n}' "$url" >"$tmp/data/settings.json"
printf 'the contract, version 1\n' >"$tmp/files/contract.txt"
printf 'the contract, version 2\n' >"$tmp/files/changed.txt"
win() {
  VERIMO_HOME=$(winpath "$tmp/data") VERIMO_LANG=en VERIMO_NO_BROWSER=1 VERIMO_INSTANCE="wine-$$" \
    exec "$WINE" "$exe" "$@"
}

# ---- seal and verify on the console --------------------------------------------------------
echo "== Verimo.exe seal --cli (${SECONDS}s)"
out=$( (win seal --cli --wait 30s "$(winpath "$tmp/files/contract.txt")") 2>&1)
rc=$?
echo "$out"
[ $rc -eq 0 ] || fail "console seal ended with code $rc"
echo "== Verimo.exe verify --cli (${SECONDS}s)"
out=$( (win verify --cli "$(winpath "$tmp/files/contract.txt")") 2>&1)
rc=$?
echo "$out"
[ $rc -eq 0 ] || fail "console verification ended with code $rc"
(win verify --cli "$(winpath "$tmp/files/changed.txt")") >/dev/null 2>&1
rc=$?
[ $rc -eq 3 ] || fail "a file that was never sealed verified with code $rc, want 3"

# The proof the Windows program wrote, checked by the Linux program against
# the same server with a data folder of its own.
proof=$(find "$tmp/data" -name '*.verimo' | head -1)
if [ -z "$proof" ]; then
  fail "no proof file in the data folder"
else
  mkdir -p "$tmp/linux-data"
  printf '{\n  "server": "%s"\n}' "$url" >"$tmp/linux-data/settings.json"
  echo "== verimo (Linux) verify --cli $(basename "$proof")"
  out=$(env -i PATH=/usr/bin:/bin HOME="$tmp" XDG_RUNTIME_DIR="$tmp" VERIMO_HOME="$tmp/linux-data" VERIMO_LANG=en \
    VERIMO_NO_BROWSER=1 VERIMO_INSTANCE="linux-$$" "$verimo" verify --cli "$proof" 2>&1)
  rc=$?
  echo "$out"
  [ $rc -eq 0 ] || fail "the Linux program did not confirm the Windows proof (code $rc)"
fi
kill "$server_pid" 2>/dev/null
wait "$server_pid" 2>/dev/null
server_pid=

# ---- install and uninstall for the user -----------------------------------------------------
classes='HKCU\Software\Classes'
keys=(
  "$classes\\*\\shell\\Verimo" "$classes\\*\\shell\\Verimo\\command"
  "$classes\\Directory\\shell\\Verimo" "$classes\\Directory\\shell\\Verimo\\command"
  "$classes\\Directory\\Background\\shell\\Verimo" "$classes\\Directory\\Background\\shell\\Verimo\\command"
  "$classes\\*\\shell\\VerimoVerify" "$classes\\*\\shell\\VerimoVerify\\command"
  "$classes\\Directory\\shell\\VerimoVerify" "$classes\\Directory\\shell\\VerimoVerify\\command"
  "$classes\\.verimo" "$classes\\Verimo.Proof" "$classes\\Verimo.Proof\\DefaultIcon"
  "$classes\\Verimo.Proof\\shell\\open\\command"
  'HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Verimo'
)
uninstall_values=(DisplayName Publisher URLInfoAbout HelpLink DisplayVersion DisplayIcon UninstallString
  QuietUninstallString InstallLocation NoModify NoRepair EstimatedSize)
run_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'
query() { "$WINE" reg query "$@" 2>/dev/null | tr -d '\r'; }
appdata=$("$WINE" cmd /c echo %APPDATA% 2>/dev/null | tr -d '\r')
lnk=$("$WINE" winepath -u "$appdata\\Microsoft\\Windows\\Start Menu\\Programs\\Verimo.lnk" 2>/dev/null)
localapp=$("$WINE" cmd /c echo %LOCALAPPDATA% 2>/dev/null | tr -d '\r')
installed=$("$WINE" winepath -u "$localapp\\Programs\\Verimo\\Verimo.exe" 2>/dev/null)

echo "== Verimo.exe install --quiet (${SECONDS}s)"
# Installing opens the program's settings page and keeps the instance
# running until it is idle; it is ended once the installation is done.
(win install --quiet) >"$tmp/install.out" 2>&1 &
install_pid=$!
for _ in $(seq 300); do
  grep -qs 'installed to' "$tmp/data/verimo.log" && break
  kill -0 "$install_pid" 2>/dev/null || break
  sleep 0.1
done
grep -s 'install' "$tmp/data/verimo.log"
grep -qs 'installed to' "$tmp/data/verimo.log" || fail "install did not finish: $(cat "$tmp/install.out")"
for k in "${keys[@]}"; do
  query "$k" >/dev/null || fail "install left out $k"
done
cmd=$(query "$classes\\*\\shell\\Verimo\\command" /ve)
[[ $cmd == *'Verimo.exe" seal "%1"'* ]] || fail "the seal verb's command: $cmd"
bg=$(query "$classes\\Directory\\Background\\shell\\Verimo\\command" /ve)
[[ $bg == *'Verimo.exe" seal "%V"'* ]] || fail "the background verb's command: $bg"
assoc=$(query "$classes\\.verimo" /ve)
[[ $assoc == *Verimo.Proof* ]] || fail "the .verimo association: $assoc"
unin=$(query 'HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Verimo')
for v in "${uninstall_values[@]}"; do
  [[ $unin == *"    $v    "* ]] || fail "the uninstall entry lacks $v"
done
[[ $unin == *'QuietUninstallString    REG_SZ    "'*'Verimo.exe" uninstall --quiet'* ]] ||
  fail "the quiet uninstall command: $unin"
auto=$(query "$run_key" /v Verimo)
[[ $auto == *'Verimo.exe" watch --background'* ]] || fail "start with Windows: $auto"
[ -s "$lnk" ] || fail "no Start-menu shortcut at $lnk"
[ -f "$installed" ] || fail "no installed copy at $installed"
kill "$install_pid" 2>/dev/null
wait "$install_pid" 2>/dev/null

echo "== Verimo.exe uninstall (${SECONDS}s)"
out=$( (win uninstall --quiet) 2>&1)
rc=$?
echo "$out"
[ $rc -eq 0 ] || fail "uninstall ended with code $rc"
for k in "${keys[@]}"; do
  query "$k" >/dev/null && fail "uninstall left $k"
done
query "$run_key" /v Verimo >/dev/null && fail "uninstall left the Run value"
[ -e "$lnk" ] && fail "uninstall left the shortcut"
[ -f "$tmp/data/settings.json" ] || fail "uninstall touched the data folder"

[ $failures -eq 0 ] || exit 1
echo "Verimo.exe under Wine: seal, verify, install and uninstall as intended"
