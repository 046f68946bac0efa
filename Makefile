# Wraps the CMake presets. `make test` builds and runs every test from a fresh clone.
JOBS ?= $(shell nproc)

.PHONY: all build run test asan windows bench clean format format-check

all: build

build:
	cmake --preset default
	cmake --build --preset default -j $(JOBS)

run: build
	./build/default/server/vartap-server

test: build
	ctest --preset default -j $(JOBS)

asan:
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(JOBS)

# Every measurement, printed as one table (see docs/performance.md).
bench: build
	python3 bench/run_all.py $(CURDIR) $(CURDIR)/build/default

# The Windows build of the programs, and every test of it under wine.
windows:
	cmake --preset windows
	cmake --build --preset windows -j $(JOBS)
	ctest --preset windows -j $(JOBS)

clean:
	rm -rf build

SOURCES = $(shell git ls-files '*.cpp' '*.h' '*.c')

format:
	clang-format -i $(SOURCES)

format-check:
	clang-format --dry-run --Werror $(SOURCES)
