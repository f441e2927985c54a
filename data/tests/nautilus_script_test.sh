#!/usr/bin/env bash
# The GNOME Files script, run as GNOME Files runs it: executed in the folder shown, with the
# selection in its environment, here files of three kinds whose names are hostile.
source "$(dirname "$0")/common.sh"

program_has_option --nautilus-selection || skip "tessary-share has no --nautilus-selection yet"

# The script as the program installs it for a user, or else as data/ has it.
if program_has_option --install-desktop-actions; then
  "$program" --install-desktop-actions
  script="$XDG_DATA_HOME/nautilus/scripts/Share with Tessary"
else
  script=$work/Share\ with\ Tessary
  install -m 755 "$source_dir/data/file-manager/nautilus-script.sh" "$script"
fi
[[ -x $script ]] || fail "$script is not executable"

install_receiver
selected=$work/selected\ files
mkdir -p "$selected"
# Three kinds of file, and names with quotes, a line break, leading dashes (a settings pair among
# them), % codes and ill-formed UTF-8: none may become an option, and every one arrives.
names=("Quarterly \"Q2\" report.pdf" "it's a photo.png" $'two\nlines.eml' "-Debug" "YES"
  "--note=x.pdf" "100% done %F %25.pdf" $'caf\xe9.pdf')
sources=(report.pdf photo.png message.eml report.pdf report.pdf report.pdf report.pdf report.pdf)
uris= paths=
for i in "${!names[@]}"; do
  cp "$source_dir/examples/files/${sources[i]}" "$selected/${names[i]}"
  uris+="file://$(/usr/bin/python3 -c 'import os, sys, urllib.parse; print(urllib.parse.quote(os.fsencode(sys.argv[1])))' \
    "$selected/${names[i]}")"$'\n'
  paths+="$selected/${names[i]}"$'\n'
done
expected=$(/usr/bin/python3 -c '
import json, os, sys
for name in os.listdir(os.fsencode(sys.argv[1])):
    print(json.dumps(name.decode("utf-8", "replace")))
' "$selected" | sort)

output=$(cd "$selected" && NAUTILUS_SCRIPT_SELECTED_URIS=$uris \
  NAUTILUS_SCRIPT_SELECTED_FILE_PATHS=$paths NAUTILUS_SCRIPT_CURRENT_URI="file://$selected" \
  "$script" </dev/null 2>"$work/stderr") || {
  status=$?
  cat "$work/stderr" >&2
  fail "the script exited with $status"
}
# -Debug YES would have decorated the log lines on standard error with their source files.
! grep -q '\.cpp:[0-9]*>' "$work/stderr" || fail "debug mode came on"
package=$(tail -n 1 <<<"$output")
[[ $(package_names "$package") == "$expected" ]] || fail "the package holds $(package_names "$package")"
wait_for_receipt

if program_has_option --remove-desktop-actions; then
  "$program" --remove-desktop-actions
  [[ ! -e $script ]] || fail "--remove-desktop-actions left $script"
fi
