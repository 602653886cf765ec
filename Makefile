# The commands a player and a developer need. `make run`, `make test` and
# `make bench` install what is missing first, so a fresh machine needs nothing
# by hand, and each builds only what it uses: `make run` the program alone,
# `make test` the program and the tests, `make bench` the program and the
# benchmarks. `make build` builds everything.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?= -DBRACKWEN_WERROR=ON

# $(call build-targets,<targets>): builds these CMake targets in BUILD_DIR.
build-targets = cmake --build $(BUILD_DIR) -j $(JOBS) $(foreach t,$(1),--target $(t))

.PHONY: all deps configure build test run bench clean

all: build

deps:
	tools/install-deps

# Always run: a build directory made before a new aggregate target was added
# would otherwise not know it (a second run takes about a second).
configure:
	@cmake -S . -B $(BUILD_DIR) $(CMAKE_FLAGS) > /dev/null

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: deps
	$(MAKE) configure
	$(call build-targets,test_programs)
	cd $(BUILD_DIR) && ctest -j $(JOBS) --output-on-failure --timeout 300

run: deps
	$(MAKE) configure
	$(call build-targets,brackwen)
	tools/prepare-run run
	cd run && exec ../$(BUILD_DIR)/brackwen

bench: deps
	$(MAKE) configure
	$(call build-targets,benchmarks)
	tools/run-benchmarks $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR)
