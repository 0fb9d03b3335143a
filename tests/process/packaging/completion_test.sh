#!/usr/bin/env bash
# The bash completion of verimo, sourced into a plain bash: what Tab offers
# after the typed words, in a folder with a few files.
#
#   completion_test.sh COMPLETION_FILE
set -u
file=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cd "$dir" || exit 1
mkdir docs
touch contract.pdf 'two words.txt' docs/a.txt

# shellcheck source=/dev/null
source "$file"
failed=0
got=$(complete -p verimo 2>&1)
if [ "$got" != "complete -F _verimo verimo" ]; then
  echo "FAIL: complete -p verimo: $got"
  failed=1
fi

# What the completion offers for a command line typed up to its end, the
# candidates sorted and joined by "|".
offers() {
  local line=$1
  read -ra COMP_WORDS <<<"$line"
  [[ $line == *" " ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMP_LINE=$line
  COMP_POINT=${#line}
  COMPREPLY=()
  _verimo verimo "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}" 2>/dev/null
  printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort | paste -sd'|'
}

while IFS=$'\t' read -r line want; do
  got=$(offers "$line")
  if [ "$got" != "$want" ]; then
    echo "FAIL: '$line' offers '$got', want '$want'"
    failed=1
  fi
done <<'CASES'
verimo se	seal
verimo seal --l	--label
verimo seal --	--cli|--each|--help|--json|--label|--package|--prev|--wait
verimo verify --	--cli|--evidence|--help|--json|--wait
verimo install --	--help|--quiet
verimo watch --b	--background
verimo --v	--version
verimo 	contract.pdf|docs|install|seal|two words.txt|uninstall|verify|watch
verimo seal co	contract.pdf
verimo seal tw	two words.txt
verimo seal docs/	docs/a.txt
verimo verify d	docs
verimo contract.pdf --e	--each
verimo seal --label 	
verimo seal --prev 	
verimo seal --wait 	10m|1h|2m|30s
verimo seal -- --	
CASES

[ $failed -eq 0 ] && echo "completion offers what was expected"
exit $failed
