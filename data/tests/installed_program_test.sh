#!/usr/bin/env bash
# The installed program runs from the staging tree and posts a package to the example receiver.
source "$(dirname "$0")/common.sh"

[[ $("$program" --version) == "tessary-share "* ]] || fail "--version says \"$("$program" --version)\""
if readelf -S "$program" | grep -q '\.debug_info'; then
  fail "the installed program was not stripped"
fi

install_receiver
output=$("$program" --note "from the installed tree" "$source_dir/examples/files/report.pdf" \
  --item "$source_dir/examples/files/photo.png" </dev/null) || fail "tessary-share exited with $?"
package=$(tail -n 1 <<<"$output")
[[ $(package_names "$package") == $'"photo.png"\n"report.pdf"' ]] ||
  fail "the package holds $(package_names "$package")"
wait_for_receipt
echo "posted $package"
