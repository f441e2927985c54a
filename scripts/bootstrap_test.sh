#!/usr/bin/env bash
# bootstrap_test.sh SOURCE_DIR: the command scripts/bootstrap asks a user without root or sudo to
# run is the one it runs itself through sudo. The package tools are stand-ins on a PATH that holds
# nothing else, so nothing is installed: one package is missing, and sudo records what it is asked.
set -euo pipefail
source_dir=$1

fail() {
  echo "FAILED: $*" >&2
  exit 1
}

work=$(mktemp -d "${TMPDIR:-/tmp}/tessary-bootstrap.XXXXXX")
trap 'rm -rf -- "${work:?}"' EXIT
mkdir "$work/bin"
stand_in() {
  printf '#!/bin/bash\n%s\n' "$2" >"$work/bin/$1"
  chmod +x "$work/bin/$1"
}
stand_in dpkg-query 'if [[ $* == *" make" ]]; then exit 1; fi; echo "install ok installed"'
stand_in id 'echo 1000'
stand_in apt-get 'echo "apt-get ran without sudo: $*" >&2; exit 1'

status=0
message=$(PATH=$work/bin /bin/bash "$source_dir/scripts/bootstrap" 2>&1) || status=$?
[[ $status -eq 1 ]] || fail "without root or sudo the bootstrap exited with $status: $message"
asked=$(grep '^  ' <<<"$message" | sed 's/^  //')

stand_in sudo "printf '%s\n' \"\$*\" >>'$work/sudo.log'"
PATH=$work/bin /bin/bash "$source_dir/scripts/bootstrap" >/dev/null 2>&1 ||
  fail "the bootstrap through sudo failed"
ran=$(sed -e ':a' -e 'N' -e '$!ba' -e 's/\n/ \&\& /' "$work/sudo.log")
[[ $asked == "$ran" ]] || fail "the bootstrap asks for \"$asked\" but runs \"$ran\""
[[ $ran == *"install"*" make" ]] || fail "the bootstrap runs \"$ran\", without the missing package"
echo "asked for and ran: $ran"
