# Shared by the tests of the installed tree. Each test runs as
#   test.sh STAGE PREFIX SOURCE_DIR [RECEIVER]
# where STAGE is the DESTDIR the install went to and PREFIX the prefix below it.
set -euo pipefail

stage=$1
prefix=$2
source_dir=$3
receiver=${4:-}
installed=$stage$prefix
program=$installed/bin/tessary-share

skip() {
  echo "SKIPPED: $*"
  exit 77
}
fail() {
  echo "FAILED: $*" >&2
  exit 1
}

# A private home, temporary folder and XDG folders for this test, removed when it ends. No
# display and no session bus: nothing may open a window or a notification on the machine's own
# desktop.
work=$(mktemp -d "${TMPDIR:-/tmp}/tessary-installed.XXXXXX")
trap 'rm -rf -- "${work:?}"' EXIT
mkdir -p "$work/home" "$work/tmp" "$work/data/applications" "$work/config" "$work/state"
export HOME=$work/home TMPDIR=$work/tmp XDG_DATA_HOME=$work/data XDG_CONFIG_HOME=$work/config
export XDG_STATE_HOME=$work/state
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS XDG_CONFIG_DIRS
export PATH=$installed/bin:$PATH

# The example receiver as the Tessary application, as scripts/demo installs it. Inside the quotes
# of an Exec line, ", `, $ and \ take a backslash, which the key file's own escape doubles.
install_receiver() {
  [[ -x $receiver ]] || fail "no example receiver at $receiver"
  export TESSARY_EXAMPLE_RECEIPT=$work/receipt.txt
  local quoted
  quoted=$(printf '%s' "$receiver" | sed -e 's/[\\]/\\\\\\\\/g' -e 's/["`$]/\\&/g')
  cat >"$XDG_DATA_HOME/applications/com.marlowen.Tessary.desktop" <<ENTRY
[Desktop Entry]
Type=Application
Name=Tessary (example receiver)
Exec="$quoted" %f
NoDisplay=true
ENTRY
}

# Waits, for at most 20 s, until the receiver has written its report, and checks it.
wait_for_receipt() {
  local i
  for i in $(seq 200); do
    [[ -s $TESSARY_EXAMPLE_RECEIPT ]] && break
    sleep 0.1
  done
  [[ -s $TESSARY_EXAMPLE_RECEIPT ]] || fail "the receiver has not reported back"
  if grep -q PROBLEM "$TESSARY_EXAMPLE_RECEIPT"; then
    cat "$TESSARY_EXAMPLE_RECEIPT" >&2
    fail "the receiver found problems in the package"
  fi
  rm -f -- "$TESSARY_EXAMPLE_RECEIPT"
}

# The names the manifest of PACKAGE gives its files, one per line, as JSON strings so that a
# name with a line break stays on one line.
package_names() {
  /usr/bin/python3 -c '
import json, sys
for entry in json.load(open(sys.argv[1] + "/Info.json"))["files"]:
    print(json.dumps(entry["name"]))
' "$1" | sort
}

# Whether the installed program offers OPTION (options being added are documented first).
program_has_option() {
  "$program" --help | grep -q -e "$1"
}
