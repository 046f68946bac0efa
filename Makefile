# Wraps the CMake presets. `make test` builds and runs every test from a fresh clone.
JOBS ?= $(shell nproc)

.PHONY: all deps build run host test asan windows windows-release bench valgrind fuzz matrix exhaustive lint clean format format-check

all: build

# Installs the Debian packages that are missing (quick when none is).
deps:
	bash tools/install-deps.sh

# Configures preset $(1); a build directory that an older tree configured with another generator
# is configured afresh.
configure = grep -qs '^CMAKE_GENERATOR:INTERNAL=Ninja$$' build/$(1)/CMakeCache.txt || \
	rm -rf build/$(1)/CMakeCache.txt build/$(1)/CMakeFiles; cmake --preset $(1)

build: deps
	$(call configure,default)
	cmake --build --preset default -j $(JOBS)

# The demo server alone: answers every datagram with an empty one (see docs/building.md).
run: deps
	$(call configure,default)
	cmake --build --preset default -j $(JOBS) --target vartap-server
	./build/default/server/vartap-server

# The example host to talk to with `vartap` (Ctrl-C stops it).
host: deps
	$(call configure,default)
	cmake --build --preset default -j $(JOBS) --target vartap-host vartap
	./build/default/examples/vartap-host

test: build
	ctest --preset default -j $(JOBS)

asan:
	$(call configure,asan)
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(JOBS)

# Every measurement, printed as one table (see docs/performance.md).
bench: build
	python3 bench/run_all.py $(CURDIR) $(CURDIR)/build/default

# The Windows builds of the programs, 32-bit and 64-bit, and every test of each under wine. The
# UDP tests of the Windows tools talk to the Linux vartap-host of the default build.
windows: build
	$(call configure,windows)
	cmake --build --preset windows -j $(JOBS)
	ctest --preset windows -j $(JOBS)
	$(call configure,windows-x64)
	cmake --build --preset windows-x64 -j $(JOBS)
	ctest --preset windows-x64 -j $(JOBS)

# build/vartap-VERSION-windows.zip: both architectures' programs, the README and the licence.
windows-release:
	$(call configure,windows)
	cmake --build --preset windows -j $(JOBS)
	$(call configure,windows-x64)
	cmake --build --preset windows-x64 -j $(JOBS)
	cmake -DSOURCE=$(CURDIR) -P cmake/windows_release.cmake

clean:
	rm -rf build

SOURCES = $(shell git ls-files '*.cpp' '*.h' '*.c')

format:
	clang-format -i $(SOURCES)

format-check:
	clang-format --dry-run --Werror $(SOURCES)

# Every test again with its programs under valgrind.
valgrind:
	$(call configure,valgrind)
	cmake --build --preset valgrind -j $(JOBS)
	ctest --preset valgrind -j $(JOBS)

# The fuzz targets, each for FUZZ_SECONDS from the committed seeds.
FUZZ_SECONDS ?= 60
fuzz:
	$(call configure,fuzz)
	cmake --build --preset fuzz -j $(JOBS)
	sh fuzz/run.sh build/fuzz $(FUZZ_SECONDS)

# The engine's unit tests and wire vectors on every target (one line per target).
matrix:
	sh tests/matrix.sh

# VarFloat's texts against the C library over all 2^32 float bit patterns, in $(JOBS) threads.
exhaustive: build
	cmake --build --preset default -j $(JOBS) --target float_exhaustive
	build/default/tests/float_exhaustive $(JOBS)

# clang-tidy and cppcheck, both clean.
lint: build
	sh tests/static_analysis.sh build/default
