# Thin front end over CMake.
BUILD ?= build
CMAKE ?= cmake
TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
TCLSH ?= tclsh

.PHONY: all build test demo install clean bench test-asan test-tsan stress fuzz fuzz-smoke

all: build

$(BUILD)/CMakeCache.txt:
	$(CMAKE) -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=$(TYPE)

build: $(BUILD)/CMakeCache.txt
	$(CMAKE) --build $(BUILD) -j $(JOBS)

# The stress tests (label "stress") run only under make stress.
test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) -LE stress

stress: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) -L stress

# Sanitizer builds, each in a build directory of its own, running every test
# but the stress tests. The runtime is preloaded into tclsh (see CMakeLists.txt).
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan

test-asan:
	$(CMAKE) -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLANYX_SANITIZE=address
	$(CMAKE) --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ctest --output-on-failure -j $(JOBS) -LE stress

test-tsan:
	$(CMAKE) -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLANYX_SANITIZE=thread
	$(CMAKE) --build $(TSAN_BUILD) -j $(JOBS)
	cd $(TSAN_BUILD) && ctest --output-on-failure -j $(JOBS) -LE stress

demo: build
	$(TCLSH) examples/demo.tcl $(BUILD)

install: build
	$(CMAKE) --install $(BUILD) $(if $(PREFIX),--prefix $(PREFIX))

clean:
	rm -rf $(BUILD)
