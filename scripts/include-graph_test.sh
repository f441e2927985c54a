#!/usr/bin/env bash
# include-graph_test.sh SOURCE_DIR: scripts/include-graph passes a tree whose includes all run
# down the layers, and names each include of a small tree that runs up, sideways or from product
# code into a test helper.
set -euo pipefail
source_dir=$1

fail() {
  echo "FAILED: $*" >&2
  exit 1
}

work=$(mktemp -d "${TMPDIR:-/tmp}/tessary-include-graph.XXXXXX")
trap 'rm -rf -- "${work:?}"' EXIT
tree=$work/tree
add() {
  mkdir -p "$tree/$(dirname "$1")"
  printf '%s\n' "${@:2}" >"$tree/$1"
}
add platform/Env.h '#pragma once'
add platform/testing/TestDirectory.h '#include "platform/Env.h"'
add log/ZkLog.h '#include "platform/Env.h"'
add desktop/Gio.h '#include "platform/Env.h"' '#include "log/ZkLog.h"'
add desktop/Gio_test.cpp '#include "desktop/Gio.h"' '#include "platform/testing/TestDirectory.h"'
add host/main.cpp '#include "desktop/Gio.h"' '#include "Local.h"'
add host/Local.h '#pragma once'
git -C "$tree" init -q
git -C "$tree" add .

status=0
output=$("$source_dir/scripts/include-graph" "$tree" 2>&1) || status=$?
[[ $status -eq 0 ]] || fail "a tree that keeps its layers failed ($status): $output"
grep -qE '^host/ +-> host/ +1$' <<<"$output" || fail "an include beside its file is not host/: $output"
grep -qE '^desktop/ +-> platform/testing/ +1$' <<<"$output" || fail "no test edge: $output"

add platform/Env.h '#include "desktop/Gio.h"'
add log/ZkLog.h '#include "ids/ZkUUID.h"'
add ids/ZkUUID.h '#pragma once'
add desktop/Gio.h '#include "platform/testing/TestDirectory.h"'
add desktop/testing/Fake.h '#include "TessaryShareExtension/Slot.h"'
add TessaryShareExtension/Slot.h '#pragma once'
git -C "$tree" add .
status=0
output=$("$source_dir/scripts/include-graph" "$tree" 2>&1) || status=$?
[[ $status -eq 1 ]] || fail "a tree against its layers exited with $status: $output"
for fault in 'platform/Env.h:1: includes desktop/Gio.h (desktop/ is above platform/)' \
  'log/ZkLog.h:1: includes ids/ZkUUID.h (ids/ is beside log/)' \
  'desktop/Gio.h:1: includes platform/testing/TestDirectory.h (a test helper in product code)' \
  'desktop/testing/Fake.h:1: includes TessaryShareExtension/Slot.h (TessaryShareExtension/ is above desktop/)' \
  '4 include(s) against the layers'; do
  grep -qF "$fault" <<<"$output" || fail "not reported: $fault in $output"
done
echo "include-graph: passes a layered tree, names each of four faults"
