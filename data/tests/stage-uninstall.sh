#!/usr/bin/env bash
# stage-uninstall.sh SOURCE_DIR STAGE: removes what stage-install.sh installed, as
# `make uninstall` does, and checks that no file is left: only folders may stay.
set -euo pipefail
source_dir=$1
stage=$2
DESTDIR=$stage cmake -DMANIFEST="$stage.manifest" -P "$source_dir/data/uninstall.cmake"
left=$(find "$stage" ! -type d)
if [[ -n $left ]]; then
  echo "FAILED: left behind after the uninstall:" >&2
  echo "$left" >&2
  exit 1
fi
echo "Only folders are left in $stage:"
find "$stage" -mindepth 1 -type d | sort
