#!/usr/bin/env bash
# The catalogue holds every marked string, the German translation translates all of them, and
# the installed catalogue and entries give the German texts.
source "$(dirname "$0")/common.sh"

echo "== the template is up to date"
bash "$source_dir/po/update" --check

echo "== de.po is complete"
statistics=$(msgfmt --check --statistics -o /dev/null "$source_dir/po/de.po" 2>&1)
[[ $statistics =~ ^[0-9]+\ translated\ messages?\.$ ]] || fail "de.po: $statistics"

echo "== LANGUAGE=de"
locale_dir=$installed/share/locale
[[ -f $locale_dir/de/LC_MESSAGES/tessary-share.mo ]] || fail "no German catalogue installed"
german=$(LANGUAGE=de LC_ALL=C.UTF-8 TEXTDOMAINDIR=$locale_dir gettext -d tessary-share "Share with Tessary")
[[ $german == "Mit Tessary teilen" ]] || fail "gettext gives \"$german\""
title=$(LANGUAGE=de LC_ALL=C.UTF-8 TEXTDOMAINDIR=$locale_dir gettext -d tessary-share "Tessary")
[[ $title == "Tessary" ]] || fail "the sheet's title is \"$title\""
for entry in kio/servicemenus/tessary-share.desktop nemo/actions/tessary-share.nemo_action; do
  grep -q -x 'Name\[de\]=Mit Tessary teilen' "$installed/share/$entry" ||
    fail "$entry has no German name"
done
