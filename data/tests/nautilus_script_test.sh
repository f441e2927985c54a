#!/usr/bin/env bash
# The GNOME Files script, run as GNOME Files runs it: executed in the folder shown, with the
# selection in its environment, here three files, one of them with a line break in its name.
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
names=("Quarterly \"Q2\" report.pdf" "it's a photo.png" $'two\nlines.eml')
sources=(report.pdf photo.png message.eml)
uris= paths=
for i in 0 1 2; do
  cp "$source_dir/examples/files/${sources[i]}" "$selected/${names[i]}"
  uris+="file://$(/usr/bin/python3 -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1]))' \
    "$selected/${names[i]}")"$'\n'
  paths+="$selected/${names[i]}"$'\n'
done
expected=$(printf '%s\0' "${names[@]}" |
  /usr/bin/python3 -c 'import json, sys; [print(json.dumps(n)) for n in sys.stdin.read().split("\0")[:-1]]' | sort)

output=$(cd "$selected" && NAUTILUS_SCRIPT_SELECTED_URIS=$uris \
  NAUTILUS_SCRIPT_SELECTED_FILE_PATHS=$paths NAUTILUS_SCRIPT_CURRENT_URI="file://$selected" \
  "$script" </dev/null) || fail "the script exited with $?"
package=$(tail -n 1 <<<"$output")
[[ $(package_names "$package") == "$expected" ]] || fail "the package holds $(package_names "$package")"
wait_for_receipt

if program_has_option --remove-desktop-actions; then
  "$program" --remove-desktop-actions
  [[ ! -e $script ]] || fail "--remove-desktop-actions left $script"
fi
