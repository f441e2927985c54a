#!/usr/bin/env bash
# Dolphin's, Thunar's and Nemo's entries, run as their file managers would run them on two
# selected files whose names hold spaces and quotes, hand both files over.
source "$(dirname "$0")/common.sh"

install_receiver
selected=$work/selected\ files
mkdir -p "$selected"
first=$selected/Quarterly\ \"Q2\"\ report.pdf
second=$selected/it\'s\ a\ \$HOME\ \`photo\`.png
cp "$source_dir/examples/files/report.pdf" "$first"
cp "$source_dir/examples/files/photo.png" "$second"
expected=$(printf '%s\n' "$(basename "$first")" "$(basename "$second")" |
  /usr/bin/python3 -c 'import json, sys; [print(json.dumps(l.rstrip("\n"))) for l in sys.stdin]' | sort)

for entry in kio/servicemenus/tessary-share.desktop Thunar/sendto/tessary-share.desktop \
  nemo/actions/tessary-share.nemo_action; do
  echo "== $entry"
  output=$(/usr/bin/python3 "$source_dir/data/tests/run-entry.py" "$installed/share/$entry" \
    "$first" "$second" </dev/null) || fail "$entry: tessary-share exited with $?"
  package=$(tail -n 1 <<<"$output")
  [[ $(package_names "$package") == "$expected" ]] ||
    fail "$entry: the package holds $(package_names "$package")"
  wait_for_receipt
done
