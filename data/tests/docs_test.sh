#!/usr/bin/env bash
# The installed manual page renders without warnings, and each shell's completion loads from
# where that shell looks for it and completes the options.
source "$(dirname "$0")/common.sh"

options=(--help --version --item --title --note --note-file --sheet --notify --nautilus-selection
  --install-desktop-actions --remove-desktop-actions -Debug -LogVerbose)

echo "== manual page"
page=$installed/share/man/man1/tessary-share.1
warnings=$( { groff -man -ww -z "$page"; groff -man -Tutf8 -ww "$page" >/dev/null; } 2>&1)
[[ -z $warnings ]] || fail "groff warns: $warnings"
text=$(groff -man -Tutf8 "$page" 2>/dev/null | sed 's/.\x08//g')
for option in "${options[@]}"; do
  grep -q -e "$option" <<<"$text" || fail "the manual page does not mention $option"
done
for section in SYNOPSIS OPTIONS "THE SHEET" "EXIT STATUS" FILES ENVIRONMENT EXAMPLES; do
  grep -q "^$section" <<<"$text" || fail "the manual page has no $section"
done

echo "== bash"
# bash-completion finds a command's completion by its name in the completions folders of
# XDG_DATA_DIRS; _completion_loader is what it runs on the first Tab.
bash_words() {
  XDG_DATA_DIRS=$installed/share bash --norc --noprofile -c '
    source /usr/share/bash-completion/bash_completion
    _completion_loader tessary-share
    COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}
    $(complete -p tessary-share | sed -n "s/.*-F \([^ ]*\).*/\1/p")
    printf "%s\n" "${COMPREPLY[@]}"' bash "$@"
}
words=$(bash_words tessary-share -)
for option in "${options[@]}"; do
  grep -q -x -e "$option=\?" <<<"$words" || fail "bash does not complete $option (got: $words)"
done
[[ $(bash_words tessary-share --sheet=d) == desktop ]] || fail "bash does not complete --sheet=d"
[[ $(bash_words tessary-share -Debug Y) == YES ]] || fail "bash does not complete -Debug Y"

echo "== zsh"
# Loaded through compinit from the folder zsh reads, and the options it describes listed.
zsh_dir=$(ls -d "$installed"/share/zsh/*/)
zsh_out=$(zsh -f -c '
  fpath=("$1" $fpath); autoload -Uz compinit && compinit -u -d "$2/zcompdump"
  [[ ${_comps[tessary-share]} == _tessary-share ]] || { print "not registered"; exit 1 }
  autoload +X _tessary-share && functions _tessary-share' zsh "$zsh_dir" "$work") ||
  fail "zsh: $zsh_out"
for option in "${options[@]}"; do
  grep -q -F -e "$option[" -e "$option=[" -e "$option}" <<<"$zsh_out" ||
    fail "zsh does not describe $option"
done

echo "== fish"
fish_words=$(XDG_DATA_DIRS=$installed/share fish -c 'complete -C"tessary-share -"' |
  cut -f 1)
for option in "${options[@]}"; do
  grep -q -x -e "$option" <<<"$fish_words" || fail "fish does not complete $option (got: $fish_words)"
done
[[ $(XDG_DATA_DIRS=$installed/share fish -c 'complete -C"tessary-share --sheet="' |
  cut -f 1 | sort | tr '\n' ' ') == "--sheet=auto --sheet=desktop --sheet=none --sheet=terminal " ]] ||
  fail "fish does not complete --sheet="
