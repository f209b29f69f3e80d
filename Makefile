# Thin front end over CMake.
BUILD ?= build
CMAKE ?= cmake
TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
TCLSH ?= tclsh

.PHONY: all build test demo install clean bench bench-quick

all: build

$(BUILD)/CMakeCache.txt:
	$(CMAKE) -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=$(TYPE)

build: $(BUILD)/CMakeCache.txt
	$(CMAKE) --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

demo: build
	$(TCLSH) examples/demo.tcl $(BUILD)

install: build
	DESTDIR="$(DESTDIR)" $(CMAKE) --install $(BUILD) $(if $(PREFIX),--prefix $(PREFIX))

# Benchmarks, not part of test: ARGS=--quick for the short run.
bench: build
	$(CMAKE) --build $(BUILD) --target lanyx-floor
	$(TCLSH) bench/bench.tcl --build $(BUILD) $(ARGS)

bench-quick:
	$(MAKE) bench ARGS=--quick

clean:
	rm -rf $(BUILD)
