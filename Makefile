# The commands a player and a developer need. `make test` and `make run` install
# what is missing first, so a fresh machine needs nothing by hand.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?= -DBRACKWEN_WERROR=ON

.PHONY: all deps configure build test run bench clean

all: build

deps:
	tools/install-deps

configure:
	@if [ ! -f $(BUILD_DIR)/CMakeCache.txt ]; then cmake -S . -B $(BUILD_DIR) $(CMAKE_FLAGS); fi

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: deps
	$(MAKE) build
	cd $(BUILD_DIR) && ctest -j $(JOBS) --output-on-failure --timeout 300

run: deps
	$(MAKE) build
	tools/prepare-run run
	cd run && exec ../$(BUILD_DIR)/brackwen

bench: deps
	$(MAKE) build
	tools/run-benchmarks $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR)
