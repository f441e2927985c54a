#!/usr/bin/env bash
# make_install_test.sh SOURCE_DIR: `make install` run by root builds nothing and leaves no file of
# root's in the build, so that the user who built it can still clean it. Runs the Makefile's
# install target against a build of its own: a CMake cache naming the prefix, a Ninja file with
# one output, and an install script that records one file as `cmake --install` does.
set -euo pipefail
source_dir=$1

fail() {
  echo "FAILED: $*" >&2
  exit 1
}

work=$(mktemp -d "${TMPDIR:-/tmp}/tessary-make-install.XXXXXX")
trap 'rm -rf -- "${work:?}"' EXIT
build=$work/build
mkdir -p "$work/bin" "$build"
# Root, as far as the Makefile can tell.
cat >"$work/bin/id" <<'ID'
#!/bin/sh
if [ "$1" = "-u" ]; then echo 0; else exec /usr/bin/id "$@"; fi
ID
chmod +x "$work/bin/id"

prefix=$work/prefix
echo "CMAKE_INSTALL_PREFIX:PATH=$prefix" >"$build/CMakeCache.txt"
printf 'rule make\n  command = touch $out\nbuild program: make\n' >"$build/build.ninja"
cat >"$build/cmake_install.cmake" <<'INSTALL'
file(INSTALL "${CMAKE_CURRENT_LIST_DIR}/program" DESTINATION "/prefix/bin")
file(WRITE "${CMAKE_CURRENT_LIST_DIR}/install_manifest.txt" "/prefix/bin/program\n")
INSTALL
# Really root: the build is somebody else's, as it is after `make release` by a user.
if [[ $(/usr/bin/id -u) -eq 0 ]]; then
  chown -R nobody: "$build"
fi
owner=$(stat -c %u "$build")

root_install() {
  PATH=$work/bin:$PATH make --no-print-directory -C "$source_dir" install RELEASE_BUILD="$build" \
    DESTDIR="$work/stage" "$@" 2>&1
}

# Out of date, or for another prefix: refused, with the commands that work, and nothing built.
for case in "out of date:PREFIX=$prefix" "another prefix:PREFIX=/opt/elsewhere"; do
  status=0
  output=$(root_install "${case#*:}") || status=$?
  [[ $status -ne 0 && $output == *"make release PREFIX="*" && sudo make install PREFIX="* ]] ||
    fail "${case%%:*}: make install said \"$output\" (status $status)"
  [[ ! -e $build/program && ! -e $work/stage ]] || fail "${case%%:*}: make install built or installed"
done

# Built, as by its owner: installed, and every file of the build is still its owner's.
ninja -C "$build" >/dev/null
[[ $(/usr/bin/id -u) -ne 0 ]] || chown -R nobody: "$build"
output=$(root_install PREFIX="$prefix") || fail "make install of a finished build said \"$output\""
[[ -f $work/stage/prefix/bin/program ]] || fail "make install installed nothing: $output"
strangers=$(find "$build" ! -uid "$owner")
[[ -z $strangers ]] || fail "make install left files in the build that are not its owner's: $strangers"
echo "make install as root built nothing and left the build its owner's"
