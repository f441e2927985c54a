#!/usr/bin/env bash
# Every installed desktop entry is valid, and none of them makes tessary-share the application
# for a type it shares: GIO, with only the staging tree as its data and no mimeapps.list, names
# no entry of ours for any of them.
source "$(dirname "$0")/common.sh"

mapfile -t entries < <(find "$installed/share" -name '*.desktop' | sort)
[[ ${#entries[@]} -ge 2 ]] || fail "found only ${#entries[@]} desktop entries"
for entry in "${entries[@]}"; do
  desktop-file-validate "$entry" || fail "$entry does not validate"
done

# The system's own entries stay visible, so that a default that GIO would pick among several
# applications is picked here too. GIO learns the types of applications from the mimeinfo.cache
# that update-desktop-database writes into each applications folder, as Debian's trigger does
# for /usr/share/applications on install. The staging tree's own applications folder, should it
# have one, is indexed in a copy, so that the uninstall still finds only what was installed.
export XDG_DATA_DIRS=$installed/share:/usr/share XDG_CONFIG_DIRS=$work/config
if [[ -d $installed/share/applications ]]; then
  mkdir -p "$work/staged"
  cp -r "$installed/share/applications" "$work/staged/"
  update-desktop-database "$work/staged/applications"
  XDG_DATA_DIRS=$work/staged:$XDG_DATA_DIRS
fi
names_ours() {
  local answer
  update-desktop-database "$XDG_DATA_HOME/applications"
  answer=$(gio mime "$1")
  echo "$answer"
  grep -qi tessary <<<"$answer"
}
for type in application/pdf image/png image/jpeg message/rfc822; do
  if names_ours "$type"; then
    fail "GIO names an entry of ours for $type"
  fi
done

# The same question finds an entry of ours that would take a type: the Send To entry, were it an
# application's entry.
cp "$installed/share/Thunar/sendto/tessary-share.desktop" "$XDG_DATA_HOME/applications/"
names_ours application/pdf || fail "GIO does not see an application entry in this profile"
