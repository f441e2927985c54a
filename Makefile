# The front door. `make test` and `make demo` are all a newcomer needs.
PRESET ?= default
JOBS ?= $(shell nproc)

.PHONY: all bootstrap build test demo bench fuzz format clean

all: build

bootstrap:
	@bash scripts/bootstrap

build: bootstrap
	cmake --preset $(PRESET) >/dev/null
	cmake --build --preset $(PRESET) -j $(JOBS)

test: build
	ctest --preset $(PRESET)

demo: bootstrap
	@bash scripts/demo

bench: bootstrap
	@bash scripts/bench

fuzz: bootstrap
	@bash scripts/fuzz

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf build

# Installation. `make release` builds the release preset for PREFIX (the program finds its
# translations there); `make install` installs that build, stripped, below DESTDIR when that is
# set; `make uninstall` removes the files that install recorded. Run by a user, `make install`
# builds first. Run by root (`sudo make install`) it builds nothing, so that no file of the tree
# becomes root's and `make clean` keeps working: it asks for `make release` when the build is
# missing, for another PREFIX or out of date. `make deb` builds the Debian package into build/deb.
PREFIX ?= /usr/local
RELEASE_BUILD = build/release

.PHONY: release install uninstall po deb

release: bootstrap
	cmake --preset release -DCMAKE_INSTALL_PREFIX="$(PREFIX)" >/dev/null
	cmake --build --preset release -j $(JOBS)

install:
	@if [ "$$(id -u)" -ne 0 ]; then \
	  $(MAKE) --no-print-directory release; \
	elif ! grep -qxF 'CMAKE_INSTALL_PREFIX:PATH=$(PREFIX)' $(RELEASE_BUILD)/CMakeCache.txt 2>/dev/null || \
	     ! ninja -C $(RELEASE_BUILD) -n 2>/dev/null | grep -q 'no work to do'; then \
	  echo "make install: as root it only installs, so that the tree stays yours. Build it first:" >&2; \
	  echo "  make release PREFIX=$(PREFIX) && sudo make install PREFIX=$(PREFIX)" >&2; \
	  exit 1; \
	fi
	DESTDIR="$(DESTDIR)" cmake --install $(RELEASE_BUILD) --strip
	@# The install writes its record into the build: it stays the build's owner's.
	@if [ "$$(id -u)" -eq 0 ]; then \
	  chown --reference=$(RELEASE_BUILD) $(RELEASE_BUILD)/install_manifest.txt; \
	fi

uninstall:
	DESTDIR="$(DESTDIR)" cmake -DMANIFEST=$(RELEASE_BUILD)/install_manifest.txt -P data/uninstall.cmake

po:
	@bash po/update

deb: bootstrap
	@bash debian/build-package
