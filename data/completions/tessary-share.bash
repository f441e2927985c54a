# bash completion for tessary-share

_tessary_share() {
  local cur prev words cword
  # --sheet=MODE is one word, so "=" must not split it.
  _init_completion -n = || return

  case $prev in
    --title | --note)
      return
      ;;
    --note-file)
      _filedir
      return
      ;;
    -Debug | -LogVerbose)
      COMPREPLY=($(compgen -W 'YES NO' -- "$cur"))
      return
      ;;
  esac

  case $cur in
    --sheet=*)
      COMPREPLY=($(compgen -W 'auto desktop terminal none' -- "${cur#--sheet=}"))
      return
      ;;
    -*)
      COMPREPLY=($(compgen -W '--help --version --item --title --note --note-file --sheet=
        --notify --nautilus-selection --install-desktop-actions --remove-desktop-actions
        -Debug -LogVerbose' -- "$cur"))
      [[ ${COMPREPLY-} == *= ]] && compopt -o nospace
      return
      ;;
  esac

  _filedir
}
complete -F _tessary_share tessary-share
