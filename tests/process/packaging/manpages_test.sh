#!/usr/bin/env bash
# --help and the manual pages name the same commands and options, and both
# pages render without warnings. Both lists are taken from the texts
# themselves, so a flag added to --help without its manual entry (or the
# other way round) fails here by name.
#
#   manpages_test.sh VERIMO SEALSERVER MANDIR
set -uo pipefail
verimo=$1 server=$2 mandir=$3
failed=0
fail() { echo "FAIL: $*"; failed=1; }

# Every --option a text mentions.
help_options() { grep -oE -- '--[a-z][a-z0-9-]*' | sort -u; }
# Every \-\-option the OPTIONS section of a manual page source mentions,
# written as on the screen.
man_options() {
  awk '/^\.SH /{on=($2=="OPTIONS")} on' "$1" | grep -oE '\\-\\-[a-z]([a-z0-9]|\\-)*' | sed 's/\\-/-/g' | sort -u
}

# In the first list only.
only_in() { comm -23 <(printf '%s\n' "$1") <(printf '%s\n' "$2") | grep -v '^$'; }

# ---- verimo(1) ---------------------------------------------------------------
page="$mandir/verimo.1"
help=$("$verimo" --help) || fail "verimo --help failed"
help_opts=$(help_options <<<"$help")
man_opts=$(man_options "$page")
[ -n "$help_opts" ] || fail "no options found in verimo --help"
for o in $(only_in "$help_opts" "$man_opts"); do fail "verimo --help names $o, verimo.1 does not"; done
# The page may describe options that the short help leaves out, but only
# options the program accepts: an unknown flag ends with code 2.
for o in $(only_in "$man_opts" "$help_opts"); do
  "$verimo" --help "$o" 1s >/dev/null 2>&1 || fail "verimo.1 names $o, which verimo does not accept"
done

# Commands: the word after the program's name on the help's usage lines
# (also "a | b"), and the .TP entries of the page's COMMANDS section.
help_cmds=$(sed -nE 's/^  verimo ([a-z]+)( \| ([a-z]+))?.*/\1\n\3/p' <<<"$help" | grep -v '^$' | sort -u)
man_cmds=$(awk '/^\.SH /{on=($2=="COMMANDS")} on && prev==".TP" && /^\.B [a-z]/{print $2} {prev=$0}' "$page" | sort -u)
[ -n "$help_cmds" ] || fail "no commands found in verimo --help"
for c in $(only_in "$help_cmds" "$man_cmds"); do fail "verimo --help names the command $c, verimo.1 does not"; done
for c in $(only_in "$man_cmds" "$help_cmds"); do fail "verimo.1 names the command $c, verimo --help does not"; done

# ---- verimo-sealserver(8) ------------------------------------------------------------
page="$mandir/verimo-sealserver.8"
help_opts=$("$server" --help | help_options) || fail "verimo-sealserver --help failed"
man_opts=$(man_options "$page")
[ -n "$help_opts" ] || fail "no options found in verimo-sealserver --help"
for o in $(only_in "$help_opts" "$man_opts"); do fail "verimo-sealserver --help names $o, verimo-sealserver.8 does not"; done
for o in $(only_in "$man_opts" "$help_opts"); do fail "verimo-sealserver.8 names $o, verimo-sealserver --help does not"; done

# ---- rendering ----------------------------------------------------------------------
if command -v man >/dev/null 2>&1; then
  for p in "$mandir/verimo.1" "$mandir/verimo-sealserver.8"; do
    warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 "$p" 2>&1 >/dev/null)
    [ -z "$warnings" ] || fail "$(basename "$p") renders with warnings: $warnings"
  done
else
  echo "man is not installed: rendering not checked"
fi

[ $failed -eq 0 ] && echo "manual pages and --help agree"
exit $failed
