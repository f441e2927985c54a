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
