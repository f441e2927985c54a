#!/bin/sh
# A post done by the shell, as the yardstick for tessary-share's own: the same package layout
# (<26 characters>.tessary-package/Files inside a fresh TemporaryItems.* directory in $TMPDIR),
# each file copied under a fresh name with its extension, an Info.json written with printf, the
# package handed to the program of the same desktop entry, and its path printed last.
#
#   post_by_shell.sh NOTE FILE...
#
# It does no more than that: no escaping for JSON (the benchmark's names need none), no log, no
# check of the file types.
set -eu

note=$1
shift

replacement=$(mktemp -d "${TMPDIR:-/tmp}/TemporaryItems.XXXXXX")
package=$(mktemp -d --suffix=.tessary-package "$replacement/XXXXXXXXXXXXXXXXXXXXXXXXXX")
mkdir "$package/Files"

entries=
for file in "$@"; do
  stored=$(mktemp -u XXXXXXXXXXXXXXXXXXXXXXXXXX).${file##*.}
  cp -- "$file" "$package/Files/$stored"
  entries="$entries${entries:+,}{\"filename\":\"$stored\",\"name\":\"${file##*/}\"}"
done
printf '{"files":[%s],"note":"%s"}\n' "$entries" "$note" >"$package/Info.json"

# The desktop entry's program, with the package in place of %f; like the desktop's launcher, the
# post does not wait for it.
entry=${XDG_DATA_HOME:-$HOME/.local/share}/applications/com.marlowen.Tessary.desktop
program=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$entry")
"$program" "$package" </dev/null &

printf '%s\n' "$package"
