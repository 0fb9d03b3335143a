#!/usr/bin/env bash
# The Debian packages, made from the existing build folder: built and checked
# by lintian (scripts/package), installed with dpkg into a root folder of
# their own (with a package database of its own, so the machine's is not
# touched), used — the version, a console seal and its verification against
# the packaged seal server started from its systemd unit's command line —,
# their desktop entry, manual pages and completion checked, and removed
# without leaving anything behind.
#
#   debian_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=$1 build=$2

for tool in dpkg dpkg-deb; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "SKIP: $tool is not installed (Debian packaging is not available here)"
    exit 77
  fi
done

tmp=$(mktemp -d /tmp/vrm-deb-XXXXXX)
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
failed=0
fail() { echo "FAIL: $*"; failed=1; }
die() { echo "FAIL: $*"; exit 1; }

# ---- build and lint -----------------------------------------------------------
echo "== scripts/package"
bash "$src/scripts/package" --build "$build" --out "$tmp/debs" >"$tmp/paths" 2>"$tmp/package.log"
rc=$?
cat "$tmp/package.log"
[ $rc -eq 0 ] || die "scripts/package failed with code $rc (lintian errors are listed above as E: lines)"
mapfile -t debs <"$tmp/paths"
[ ${#debs[@]} -eq 2 ] || die "scripts/package made ${#debs[@]} packages: ${debs[*]}"
version=$(cat "$build/packaging/version")
for d in "${debs[@]}"; do
  [ "$(dpkg-deb -f "$d" Version)" = "$version" ] || fail "$d: version is not $version"
  deps=$(dpkg-deb -f "$d" Depends)
  [[ $deps == *libc6* ]] || fail "$d: Depends lacks the C library: $deps"
done
grep -q '^E: ' "$tmp/package.log" && fail "lintian reported errors"
dpkg-deb -f "${debs[0]}" Depends | grep -q libcurl || fail "verimo: Depends lacks libcurl"

# ---- install into a root of its own ------------------------------------------------
root=$tmp/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
# The libraries the packages depend on are this machine's, not in that root.
dpkg_root=(dpkg --root="$root" --force-depends --force-not-root --force-bad-path)
if [ "$(id -u)" -eq 0 ]; then
  echo "== dpkg -i"
  "${dpkg_root[@]}" -i "${debs[@]}" >"$tmp/dpkg.log" 2>&1 || { cat "$tmp/dpkg.log"; die "dpkg -i failed"; }
  installed=dpkg
else
  echo "== dpkg-deb -x (not root)"
  for d in "${debs[@]}"; do dpkg-deb -x "$d" "$root" || die "dpkg-deb -x $d failed"; done
  installed=unpacked
fi

exe=$root/usr/bin/verimo
srv=$root/usr/bin/verimo-sealserver
unit=$root/lib/systemd/system/verimo-sealserver.service
defaults=$root/etc/default/verimo-sealserver
for f in "$exe" "$srv" "$unit" "$defaults" \
  "$root/usr/share/applications/verimo.desktop" "$root/usr/share/mime/packages/verimo.xml" \
  "$root/usr/share/icons/hicolor/48x48/apps/verimo.png" "$root/usr/share/icons/hicolor/scalable/apps/verimo.svg" \
  "$root/usr/share/man/man1/verimo.1.gz" "$root/usr/share/man/man8/verimo-sealserver.8.gz" \
  "$root/usr/share/bash-completion/completions/verimo"; do
  [ -e "$f" ] || fail "not installed: ${f#"$root"}"
done
[ "$("$exe" --version)" = "Verimo $version" ] || fail "verimo --version: $("$exe" --version 2>&1)"

if [ $installed = dpkg ]; then
  grep -qx /etc/default/verimo-sealserver "$root/var/lib/dpkg/info/verimo-sealserver.conffiles" ||
    fail "/etc/default/verimo-sealserver is not a conffile"
fi
if command -v systemctl >/dev/null 2>&1; then
  state=$(systemctl --root="$root" is-enabled verimo-sealserver.service 2>&1)
  [ "$state" = disabled ] || fail "the unit is installed but should not be enabled; systemctl says: $state"
fi

# ---- the seal server from its unit's command line ------------------------------------
# ExecStart with the options of /etc/default expanded as systemd does ($VAR
# split at white space), the program taken from the root folder; a free port
# and a database of the test's own are added, since a later flag wins.
exec_line=$(sed -n 's/^ExecStart=//p' "$unit")
opts=$(. "$defaults" && echo "${VERIMO_SEALSERVER_OPTS:-}")
[ -n "$opts" ] || fail "the default configuration sets no options"
[[ $exec_line == /usr/bin/verimo-sealserver* ]] || die "unexpected ExecStart: $exec_line"
exec_line=${exec_line//\$VERIMO_SEALSERVER_OPTS/$opts}
read -ra cmdline <<<"$exec_line"
cmdline[0]=$root${cmdline[0]}
cmdline+=(--listen 127.0.0.1:0 --db "$tmp/seals.db" --batch-interval 200ms --anchor-delay 200ms)
echo "== ${cmdline[*]}"
"${cmdline[@]}" >"$tmp/server.out" 2>"$tmp/server.err" &
server_pid=$!
url=
for _ in $(seq 100); do
  url=$(sed -n 's/^listening on //p' "$tmp/server.out")
  [ -n "$url" ] && break
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.1
done
[ -n "$url" ] || die "the packaged seal server did not start: $(cat "$tmp/server.err")"

# ---- a console seal and verification with the packaged program ---------------------------
home=$tmp/home
mkdir -p "$home" "$tmp/data" "$tmp/files"
printf '{\n  "server": "%s"\n}' "$url" >"$tmp/data/settings.json"
printf 'the contract, version 1\n' >"$tmp/files/contract.txt"
# A lock of its own: a Verimo run of the account running the tests must not
# hold this one up.
run() {
  env -i PATH=/usr/bin:/bin HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" \
    XDG_RUNTIME_DIR="$tmp" VERIMO_HOME="$tmp/data" VERIMO_LANG=en VERIMO_NO_BROWSER=1 USER=verimo-test \
    LOGNAME=verimo-test VERIMO_INSTANCE="packaging-$$" "$exe" "$@"
}
echo "== verimo seal --cli"
out=$(run seal --cli --wait 30s "$tmp/files/contract.txt" 2>&1)
rc=$?
echo "$out"
[ $rc -eq 0 ] || fail "console seal ended with code $rc"
echo "== verimo verify --cli"
out=$(run verify --cli "$tmp/files/contract.txt" 2>&1)
rc=$?
echo "$out"
[ $rc -eq 0 ] || fail "console verification ended with code $rc"
printf 'the contract, version 2\n' >"$tmp/files/changed.txt"
run verify --cli "$tmp/files/changed.txt" >/dev/null 2>&1
rc=$?
[ $rc -eq 3 ] || fail "a file that was never sealed verified with code $rc, want 3"
kill "$server_pid" && wait "$server_pid" 2>/dev/null
server_pid=

# ---- desktop entry, manual pages, completion ----------------------------------------------
if command -v desktop-file-validate >/dev/null 2>&1; then
  msg=$(desktop-file-validate "$root/usr/share/applications/verimo.desktop" 2>&1) || fail "desktop-file-validate: $msg"
  [ -z "$msg" ] || fail "desktop-file-validate: $msg"
else
  echo "desktop-file-validate is not installed: entry not checked"
fi
if command -v man >/dev/null 2>&1; then
  for p in "$root/usr/share/man/man1/verimo.1.gz" "$root/usr/share/man/man8/verimo-sealserver.8.gz"; do
    name=$(basename "$p" .gz)
    text=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$p" 2>"$tmp/man.err")
    [ -s "$tmp/man.err" ] && fail "man -l $name: $(cat "$tmp/man.err")"
    [[ $text == *"${name%.*}"* && $text == *OPTIONS* ]] || fail "man -l $name did not render the page"
  done
else
  echo "man is not installed: pages not rendered"
fi
got=$(bash -c 'source "$1" && complete -p verimo' _ "$root/usr/share/bash-completion/completions/verimo" 2>&1)
[ "$got" = "complete -F _verimo verimo" ] || fail "installed completion: $got"

# ---- removal ---------------------------------------------------------------------
if [ $installed = dpkg ]; then
  echo "== dpkg --purge"
  "${dpkg_root[@]}" --purge verimo verimo-sealserver >"$tmp/dpkg.log" 2>&1 || { cat "$tmp/dpkg.log"; fail "dpkg --purge failed"; }
  left=$(cd "$root" && find . -mindepth 1 ! -path './var' ! -path './var/lib' ! -path './var/lib/dpkg' ! -path './var/lib/dpkg/*' | sort)
  [ -z "$left" ] || fail "left after removing the packages: $left"
  status=$(dpkg --root="$root" -l 'verimo*' 2>/dev/null | grep '^[a-z][a-z] ' | grep -v '^un ')
  [ -z "$status" ] || fail "still known to dpkg after removal: $status"
fi

[ $failed -eq 0 ] && echo "both packages build, pass lintian, install, work and go away cleanly"
exit $failed
