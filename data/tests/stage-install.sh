#!/usr/bin/env bash
# stage-install.sh BUILD_DIR STAGE: installs the build into the empty staging folder STAGE, as
# `make install` would (stripped), and keeps the install's record beside it for the uninstall.
set -euo pipefail
build=$1
stage=$2
if [[ -e $stage ]]; then
  rm -rf -- "${stage:?}"
fi
mkdir -p "$stage"
DESTDIR=$stage cmake --install "$build" --strip
cp "$build/install_manifest.txt" "$stage.manifest"
