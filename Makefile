# Thin front end over CMake.
#
# The system's Tcl 8.6 by default. TCL_CONFIG_SH=/path/to/tclConfig.sh builds
# for that Tcl instead (Tcl 9: TCL_CONFIG_SH=/opt/tcl9/lib/tclConfig.sh), in
# build directories of its own: build-tcl9.0 rather than build, and so on.
CMAKE ?= cmake
TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
ifdef TCL_CONFIG_SH
TCL_FOR := -tcl$(shell . "$(TCL_CONFIG_SH)" && echo "$$TCL_VERSION")
TCL_FLAGS := -DTCL_CONFIG_SH=$(abspath $(TCL_CONFIG_SH))
endif
BUILD ?= build$(TCL_FOR)

# No "Entering/Leaving directory" lines, here or in the make that
# cmake --build runs below (it inherits MAKEFLAGS).
MAKEFLAGS += --no-print-directory

# The tclsh that CMake found for the build (TCLSH in the cache), read when a
# recipe runs, after the build has configured; without a configured build
# the first of tclsh and tclsh8.6 on PATH. make demo TCLSH=... overrides it.
TCLSH ?= $(or $(shell sed -n 's/^TCLSH:[A-Z]*=//p' $(BUILD)/CMakeCache.txt 2>/dev/null),\
	$(shell command -v tclsh || command -v tclsh8.6),tclsh)

.PHONY: all build test demo install uninstall clean bench bench-quick test-asan test-tsan stress fuzz check-tsa \
	windows test-windows install-windows

all: build

$(BUILD)/CMakeCache.txt:
	$(CMAKE) -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=$(TYPE) $(TCL_FLAGS)

build: $(BUILD)/CMakeCache.txt
	$(CMAKE) --build $(BUILD) -j $(JOBS)

# The stress tests (label "stress") run only under make stress.
test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) -LE stress

stress: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) -L stress

# Sanitizer builds, each in a build directory of its own, running every test
# but the stress tests. The runtime is preloaded into tclsh (see CMakeLists.txt).
ASAN_BUILD ?= build-asan$(TCL_FOR)
TSAN_BUILD ?= build-tsan$(TCL_FOR)

test-asan:
	$(CMAKE) -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLANYX_SANITIZE=address $(TCL_FLAGS)
	$(CMAKE) --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ctest --output-on-failure -j $(JOBS) -LE stress

test-tsan:
	$(CMAKE) -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLANYX_SANITIZE=thread $(TCL_FLAGS)
	$(CMAKE) --build $(TSAN_BUILD) -j $(JOBS)
	cd $(TSAN_BUILD) && ctest --output-on-failure -j $(JOBS) -LE stress

# Clang's thread-safety analysis (-Wthread-safety -Werror) over the lock
# annotations: builds the package (and the lmdb back-end when liblmdb is found)
# only, in a build directory of its own.
TSA_BUILD ?= build-tsa$(TCL_FOR)
TSA_CXX ?= clang++
TSA_CC ?= clang

check-tsa:
	$(CMAKE) -S . -B $(TSA_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLANYX_THREAD_SAFETY=ON \
		-DBUILD_TESTING=OFF -DCMAKE_C_COMPILER=$(TSA_CC) -DCMAKE_CXX_COMPILER=$(TSA_CXX) $(TCL_FLAGS)
	$(CMAKE) --build $(TSA_BUILD) -j $(JOBS) --target lanyx_tsa

# The package alone (not the unit tests), so that a first run is quick.
demo: $(BUILD)/CMakeCache.txt
	$(CMAKE) --build $(BUILD) -j $(JOBS) --target lanyx
	$(TCLSH) examples/demo.tcl $(BUILD)

# Windows: a cross build with MinGW-w64 (cmake/mingw-w64-x86_64.cmake), its
# tests run under Wine with the Windows tclsh (../shared/tclwin/install puts
# both in place). WIN_TCL_CONFIG_SH names the Windows Tcl, 8.6 by default;
# TCL_CONFIG_SH=/opt/tcl9win/lib/tclConfig.sh builds for Tcl 9.0 instead, in
# build-win-tcl9.0 rather than build-win.
WIN_TCL_CONFIG_SH := $(or $(TCL_CONFIG_SH),/opt/tclwin/lib/tclConfig.sh)
WIN_BUILD ?= build-win$(if $(TCL_CONFIG_SH),$(TCL_FOR))
WIN_TOOLCHAIN ?= cmake/mingw-w64-x86_64.cmake

$(WIN_BUILD)/CMakeCache.txt:
	$(CMAKE) -S . -B $(WIN_BUILD) -DCMAKE_BUILD_TYPE=$(TYPE) \
		-DCMAKE_TOOLCHAIN_FILE=$(abspath $(WIN_TOOLCHAIN)) -DTCL_CONFIG_SH=$(abspath $(WIN_TCL_CONFIG_SH))

windows: $(WIN_BUILD)/CMakeCache.txt
	$(CMAKE) --build $(WIN_BUILD) -j $(JOBS)

test-windows: windows
	cd $(WIN_BUILD) && ctest --output-on-failure -j $(JOBS) -LE stress

# The Windows build installed below WIN_PREFIX (default /lanyx), staged under
# DESTDIR when given: WIN_PREFIX/lib/lanyx2.7.1 holds the DLL and pkgIndex.tcl.
install-windows: windows
	DESTDIR="$(DESTDIR)" $(CMAKE) --install $(WIN_BUILD) --prefix $(or $(WIN_PREFIX),/lanyx)

# Installs a Release build (no debug information; INSTALL_TYPE=RelWithDebInfo
# keeps it) made in a build directory of its own, below PREFIX, staged under
# DESTDIR when given. Tcl 8.6 and Tcl 9 builds may go into one prefix.
# Each install is recorded in that build directory, one record per place
# (DESTDIR and PREFIX); uninstall, given the same DESTDIR and PREFIX, removes
# what the record of that place names and nothing else, printing each file,
# and when there is no such record says so, removes nothing and fails.
PREFIX ?= /usr/local
INSTALL_TYPE ?= Release
INSTALL_BUILD ?= build-install$(TCL_FOR)
INSTALL_DESTDIR = $(if $(DESTDIR),$(abspath $(DESTDIR)))

install:
	$(CMAKE) -S . -B $(INSTALL_BUILD) -DCMAKE_BUILD_TYPE=$(INSTALL_TYPE) -DBUILD_TESTING=OFF \
		-DCMAKE_INSTALL_PREFIX=$(PREFIX) $(TCL_FLAGS)
	$(CMAKE) --build $(INSTALL_BUILD) -j $(JOBS)
	DESTDIR="$(INSTALL_DESTDIR)" $(CMAKE) --install $(INSTALL_BUILD)

uninstall:
	@if [ ! -f $(INSTALL_BUILD)/uninstall.cmake ]; then \
		echo "make uninstall: nothing removed: $(INSTALL_BUILD) has no install recorded" \
			"(DESTDIR=$(INSTALL_DESTDIR) PREFIX=$(PREFIX))" >&2; exit 1; fi
	@$(CMAKE) -DDESTDIR="$(INSTALL_DESTDIR)" -DPREFIX="$(PREFIX)" -P $(INSTALL_BUILD)/uninstall.cmake

# Benchmarks, not part of test, on a Release build of their own:
# ARGS=--quick for the short run, BASELINE=dir to compare with another build.
BENCH_BUILD ?= build-release
bench:
	$(CMAKE) -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release
	$(CMAKE) --build $(BENCH_BUILD) -j $(JOBS)
	$(CMAKE) --build $(BENCH_BUILD) --target lanyx-floor
	$(TCLSH) bench/bench.tcl --build $(BENCH_BUILD) $(if $(BASELINE),--baseline $(BASELINE)) $(ARGS)

bench-quick:
	$(MAKE) bench ARGS=--quick

# The install build directory stays while it records installs (make
# uninstall needs the records).
clean:
	rm -rf $(BUILD)
	@if [ -n "$$(ls $(INSTALL_BUILD)/installed 2>/dev/null)" ]; then \
		echo "kept $(INSTALL_BUILD): it records installs that make uninstall takes away"; \
	else rm -rf $(INSTALL_BUILD); fi

# Fuzzing with libFuzzer (clang), in a build directory of its own. The
# corpora live in fuzz/corpus/<name>; fuzz runs each target FUZZ_SECONDS
# (default 60) and keeps what it finds new there. Longer by hand:
#   make fuzz FUZZ_SECONDS=3600    or one target: make fuzz FUZZERS=keyl
FUZZ_BUILD ?= build-fuzz$(TCL_FOR)
FUZZ_SECONDS ?= 60
FUZZERS ?= keyl index handle lmdbpages
FUZZ_CC ?= clang
FUZZ_CXX ?= clang++

fuzz:
	$(CMAKE) -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLANYX_FUZZ=ON \
		-DBUILD_TESTING=OFF -DCMAKE_C_COMPILER=$(FUZZ_CC) -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) $(TCL_FLAGS)
	$(CMAKE) --build $(FUZZ_BUILD) -j $(JOBS) --target lanyx_fuzzers
	for f in $(FUZZERS); do \
		if [ ! -x $(FUZZ_BUILD)/fuzz/$${f}_fuzz ]; then \
			echo "skipped $$f: not built here (lmdbpages needs liblmdb)"; continue; fi; \
		mkdir -p fuzz/corpus/$$f && \
		ASAN_OPTIONS=use_sigaltstack=0:detect_leaks=0 \
		$(FUZZ_BUILD)/fuzz/$${f}_fuzz -max_total_time=$(FUZZ_SECONDS) -max_len=512 \
			-timeout=10 -print_final_stats=1 fuzz/corpus/$$f || exit 1; \
	done
