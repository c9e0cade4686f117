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
    COMPREPLY=($(compgen -W 'send recv peers id trust forget --help --version' -- "$cur"))
    return
  fi
  case $prev in
    --identity | -d | --dir)
      COMPREPLY=($(compgen -d -- "$cur"))
      compopt -o filenames 2>/dev/null
      return
      ;;
    --peer | --name | --text | --seconds | -p | --port | --max-size | --keep-free) return ;;
  esac
  case ${words[1]} in
    send)
      if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W '--peer --seconds --name --text --json --quiet -q --tar --plain --trust-new
          --identity --help' -- "$cur"))
      else
        COMPREPLY=($(compgen -f -- "$cur"))
        compopt -o filenames 2>/dev/null
      fi
      ;;
    recv)
      COMPREPLY=($(compgen -W '--port -p --dir -d --yes -y --allow-hidden --ask --extract --max-size
        --keep-free --quiet -q --secure-only --known-only --identity --json --help' -- "$cur"))
      ;;
    peers)
      COMPREPLY=($(compgen -W '--all -a --watch -w --seconds --json --help' -- "$cur"))
      ;;
    id | forget)
      COMPREPLY=($(compgen -W '--identity --help' -- "$cur"))
      ;;
    trust)
      COMPREPLY=($(compgen -W '--yes -y --seconds --identity --help' -- "$cur"))
      ;;
  esac
}
complete -F _zarn zarn
