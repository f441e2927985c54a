#!/usr/bin/env bash
# The installed program runs from the staging tree and posts a package to the example receiver.
source "$(dirname "$0")/common.sh"

[[ $("$program" --version) == "tessary-share "* ]] || fail "--version says \"$("$program" --version)\""
if readelf -S "$program" | grep -q '\.debug_info'; then
  fail "the installed program was not stripped"
fi

# No installed file holds the folders it was built from: a program that ran what such a path
# names would run whatever a later owner of that folder put there.
[[ -n ${TESSARY_BUILD_DIR:-} ]] || fail "TESSARY_BUILD_DIR names no build folder"
# A file built with a sanitizer names the sources of its checks for its reports, by their full
# paths (the compilers apply no prefix map there): such a name is no folder to run anything from.
# In such a file, only the names of the trees' existing C and C++ sources are let pass.
sanitized() {
  grep -qE ' __(asan|ubsan|tsan)_' < <(nm -D "$1" 2>/dev/null)
}
is_source_name() {
  [[ $1 =~ \.(c|cc|cpp|h|hpp)$ && -f $1 && ($1 == "$source_dir/"* || $1 == "$TESSARY_BUILD_DIR/"*) ]]
}
while IFS= read -r -d '' file; do
  checks_sources=false
  if sanitized "$file"; then checks_sources=true; fi
  for built_in in "$TESSARY_BUILD_DIR" "$source_dir/"; do
    while IFS= read -r found; do
      if $checks_sources && is_source_name "$found"; then
        continue
      fi
      fail "${file#"$stage"} holds \"$built_in\" (in \"$found\")"
    done < <(strings -a "$file" | grep -F -e "$built_in" || true)
  done
done < <(find "$stage" -type f -print0)

# The desktop sheet is found relative to the program: the installed one beside the installed
# program, and none at all beside a copy of the program, whatever the build folder holds. A display
# that does not exist makes the helper, once found, give up at once.
if [[ -x $installed/libexec/tessary-share/tessary-share-sheet ]]; then
  status=0
  message=$(DISPLAY=:99999 "$program" --sheet=desktop "$source_dir/examples/files/report.pdf" \
    2>&1 </dev/null) || status=$?
  [[ $message == *"tessary-share-sheet: cannot open a display"* ]] ||
    fail "the installed program did not run its sheet: $message (status $status)"
fi
mkdir "$work/copy"
cp "$program" "$work/copy/"
status=0
message=$(DISPLAY=:99999 "$work/copy/tessary-share" --sheet=desktop \
  "$source_dir/examples/files/report.pdf" 2>&1 </dev/null) || status=$?
[[ $status -eq 2 && $message == *"(tessary-share-sheet) is not installed"* ]] ||
  fail "a copy of the program with no sheet beside it said: $message (status $status)"

install_receiver
output=$("$program" --note "from the installed tree" "$source_dir/examples/files/report.pdf" \
  --item "$source_dir/examples/files/photo.png" </dev/null) || fail "tessary-share exited with $?"
package=$(tail -n 1 <<<"$output")
[[ $(package_names "$package") == $'"photo.png"\n"report.pdf"' ]] ||
  fail "the package holds $(package_names "$package")"
wait_for_receipt
echo "posted $package"
