# SPDX-License-Identifier: MIT
# bash completion for zarn
_zarn() {
  local cur prev words cword
  if declare -F _init_completion >/dev/null; then
    _init_completion || return
  else
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD-1]}
    words=("${COMP_WORDS[@]}")
    cword=$COMP_CWORD
  fi

  if [ "$cword" -eq 1 ]; then
    COMPREPLY=($(compgen -W 'send recv peers --help --version' -- "$cur"))
    return
  fi
  case ${words[1]} in
    send)
      case $prev in
        --peer | --name | --text | --seconds) return ;;
      esac
      if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W '--peer --seconds --name --text --json --quiet -q --help' -- "$cur"))
      else
        COMPREPLY=($(compgen -f -- "$cur"))
        compopt -o filenames 2>/dev/null
      fi
      ;;
    recv)
      case $prev in
        -p | --port) return ;;
        -d | --dir)
          COMPREPLY=($(compgen -d -- "$cur"))
          compopt -o filenames 2>/dev/null
          return
          ;;
      esac
      COMPREPLY=($(compgen -W '--port -p --dir -d --yes -y --allow-hidden --ask --extract --quiet -q --json --help' -- "$cur"))
      ;;
    peers)
      [ "$prev" = --seconds ] && return
      COMPREPLY=($(compgen -W '--all -a --watch -w --seconds --json --help' -- "$cur"))
      ;;
  esac
}
complete -F _zarn zarn
