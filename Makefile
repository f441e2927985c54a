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

# Installation. `make install` builds the release preset for PREFIX (the program finds its
# translations there) and installs it, stripped, below DESTDIR when that is set; `make uninstall`
# removes the files that install recorded. `make deb` builds the Debian package into build/deb.
PREFIX ?= /usr/local
RELEASE_BUILD = build/release

.PHONY: install uninstall po deb

install: bootstrap
	cmake --preset release -DCMAKE_INSTALL_PREFIX="$(PREFIX)" >/dev/null
	cmake --build --preset release -j $(JOBS)
	DESTDIR="$(DESTDIR)" cmake --install $(RELEASE_BUILD) --strip

uninstall:
	DESTDIR="$(DESTDIR)" cmake -DMANIFEST=$(RELEASE_BUILD)/install_manifest.txt -P data/uninstall.cmake

po:
	@bash po/update

deb: bootstrap
	@bash debian/build-package
