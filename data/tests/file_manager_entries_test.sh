#!/usr/bin/env bash
# Dolphin's, Thunar's and Nemo's entries, installed and as --install-desktop-actions writes them
# for the user, run as their file managers would run them on a selection of hostile names, hand
# every file over, and no name becomes an option or a setting. File managers give absolute paths;
# the entries are run on the bare names too, so that a name can never be read as an option
# whatever form it comes in.
source "$(dirname "$0")/common.sh"

install_receiver
selected=$work/selected\ files
mkdir -p "$selected"
names=(
  "Quarterly \"Q2\" report.pdf"
  "it's a \$HOME \`photo\`.png"
  # Beside each other, a settings pair; alone, the program's own options.
  "-Debug"
  "YES"
  "--note=x.pdf"
  "--item"
  "-"
  "100% done %F %u %%.pdf"
  $'line\nbreak.pdf'
  $'caf\xe9 ill-formed.pdf'
  "  spaces around  .pdf"
)
for name in "${names[@]}"; do
  cp "$source_dir/examples/files/report.pdf" "$selected/$name"
done
expected=$(/usr/bin/python3 -c '
import json, os, sys
for name in os.listdir(os.fsencode(sys.argv[1])):
    print(json.dumps(name.decode("utf-8", "replace")))
' "$selected" | sort)

entries=("$installed/share/"{kio/servicemenus,Thunar/sendto}/tessary-share.desktop
  "$installed/share/nemo/actions/tessary-share.nemo_action")
# The user's copies, once the program offers to write them. No system data folder holds a Nemo
# action of ours here (Nemo would show the user's copy beside it; see the end).
mkdir -p "$work/no-system-data"
if program_has_option --install-desktop-actions; then
  XDG_DATA_DIRS=$work/no-system-data "$program" --install-desktop-actions >/dev/null ||
    fail "--install-desktop-actions exited with $?"
  entries+=("$XDG_DATA_HOME/"{kio/servicemenus,Thunar/sendto}/tessary-share.desktop
    "$XDG_DATA_HOME/nemo/actions/tessary-share.nemo_action")
fi
for entry in "${entries[@]}"; do
  # The user's copies are for a program that is not on PATH.
  search=$PATH
  [[ $entry != "$XDG_DATA_HOME"/* ]] || search=/usr/bin:/bin
  for form in absolute bare; do
    echo "== $entry, $form names"
    files=()
    for name in "${names[@]}"; do
      if [[ $form == absolute ]]; then files+=("$selected/$name"); else files+=("$name"); fi
    done
    output=$(cd "$selected" && PATH=$search /usr/bin/python3 "$source_dir/data/tests/run-entry.py" \
      "$entry" "${files[@]}" </dev/null 2>"$work/stderr") || {
      status=$?
      cat "$work/stderr" >&2
      fail "$entry, $form names: tessary-share exited with $status"
    }
    package=$(tail -n 1 <<<"$output")
    [[ $(package_names "$package") == "$expected" ]] ||
      fail "$entry, $form names: the package holds $(package_names "$package")"
    # -Debug YES would have decorated the log lines on standard error with their source files.
    ! grep -q '\.cpp:[0-9]*>' "$work/stderr" || fail "$entry, $form names: debug mode came on"
    [[ $(/usr/bin/python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["note"])' \
      "$package/Info.json") == "" ]] || fail "$entry, $form names: a name became the note"
    wait_for_receipt
  done
done

# Thunar offers Send To only for a file whose type its entry names exactly.
thunar_types=$(sed -n 's/^MimeType=//p' "$installed/share/Thunar/sendto/tessary-share.desktop")
for sample in "$source_dir/examples/files/"*; do
  type=$(gio info -a standard::content-type "$sample" | sed -n 's/^ *standard::content-type: //p')
  [[ ";$thunar_types" == *";$type;"* ]] || fail "Thunar's entry does not name $type ($sample)"
done

# With the entries installed for every user, Nemo would show the user's copy beside the system's:
# it is left out, and an earlier one removed.
if program_has_option --install-desktop-actions; then
  XDG_DATA_DIRS=$installed/share "$program" --install-desktop-actions >/dev/null 2>"$work/stderr" ||
    fail "--install-desktop-actions exited with $?"
  [[ ! -e $XDG_DATA_HOME/nemo/actions/tessary-share.nemo_action ]] ||
    fail "the user's Nemo action stays beside the system's"
  grep -q "Nemo already shows \"$installed/share/nemo/actions/tessary-share.nemo_action\"" \
    "$work/stderr" || fail "the Nemo action left out without a word: $(cat "$work/stderr")"
fi
