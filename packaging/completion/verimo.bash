# Bash completion for verimo: command words, options of each command, and
# files and folders as arguments. Works with or without the bash-completion
# package (it uses none of its helpers).

_verimo() {
  local cur prev cmd word i
  cur=${COMP_WORDS[COMP_CWORD]}
  prev=${COMP_WORDS[COMP_CWORD-1]}

  # The command is the first argument when it is one of the command words.
  cmd=
  if [ "$COMP_CWORD" -gt 1 ]; then
    word=${COMP_WORDS[1],,}
    case $word in
      seal|verify|watch|install|uninstall|show|quit) cmd=$word ;;
      -*) ;;
      *) cmd=seal ;;  # a bare path is sealed (or verified, for a proof file)
    esac
  fi

  # Values of the options that take one.
  case $prev in
    --label|--prev) return 0 ;;
    --evidence) COMPREPLY=($(compgen -d -- "$cur")); return 0 ;;
    --wait) COMPREPLY=($(compgen -W '30s 2m 10m 1h' -- "$cur")); return 0 ;;
  esac

  # Nothing after a "--" is an option.
  local opts_done=
  for ((i = 1; i < COMP_CWORD; i++)); do
    [ "${COMP_WORDS[i]}" = "--" ] && opts_done=1
  done

  if [[ $cur == -* && -z $opts_done ]]; then
    local opts
    case $cmd in
      seal) opts='--each --package --label --prev --cli --json --wait --help' ;;
      verify) opts='--cli --json --wait --evidence --help' ;;
      watch|show) opts='--background --help' ;;
      install|uninstall) opts='--quiet --help' ;;
      quit) opts='--help' ;;
      *) opts='--background --help --version' ;;
    esac
    COMPREPLY=($(compgen -W "$opts" -- "$cur"))
    return 0
  fi

  if [ "$COMP_CWORD" -eq 1 ]; then
    COMPREPLY=($(compgen -W 'seal verify watch install uninstall' -- "$cur"))
    # A bare path is an argument too, so files and folders are offered as well.
    local -a files
    mapfile -t files < <(compgen -f -- "$cur")
    COMPREPLY+=("${files[@]}")
    compopt -o filenames 2>/dev/null
    return 0
  fi

  case $cmd in
    seal|verify)
      mapfile -t COMPREPLY < <(compgen -f -- "$cur")
      compopt -o filenames 2>/dev/null
      ;;
  esac
  return 0
}
complete -F _verimo verimo
