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

echo "== tessary-share speaks German in a German locale"
# LANGUAGE counts only beside a real locale (LANG or LC_MESSAGES), as in every GNU program.
if ! locale -a 2>/dev/null | grep -qix 'de_DE\.utf-\?8'; then
  command -v localedef >/dev/null || skip "no de_DE.UTF-8 locale, and no localedef to make one"
  mkdir -p "$work/locales"
  localedef -i de_DE -f UTF-8 "$work/locales/de_DE.UTF-8" 2>/dev/null ||
    skip "no de_DE.UTF-8 locale, and localedef cannot make one"
  export LOCPATH=$work/locales
fi
printf 'plain text\n' >"$work/notes.txt"
status=0
said=$(LC_ALL= LANG=de_DE.UTF-8 LANGUAGE=de TESSARY_SHARE_LOCALE_DIR=$locale_dir \
  "$program" --sheet=none "$work/notes.txt" 2>&1 >/dev/null) || status=$?
[[ $status == 2 ]] || fail "status $status: $said"
expected="tessary-share: „notes.txt“ wird übergangen, Einfaches Textdokument: nur PDFs, Bilder und E-Mails werden geteilt
tessary-share: nichts zu teilen: keiner der Anhänge ist ein PDF, ein Bild oder eine E-Mail, und es gibt keine Notiz"
[[ $said == "$expected" ]] || fail "in German it says: $said"
