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

# ---- sanitizers and fuzzing ---------------------------------------------------
# Each build has its own directory. test-asan and test-tsan build with g++ (the
# project's compiler) and run every test; fuzz builds the libFuzzer targets of
# fuzz/ with clang. Sanitizer reports fail the test or the fuzz run.
.PHONY: deps-sanitizers test-asan test-tsan fuzz fuzz-smoke fuzz-long

ASAN_DIR ?= build-asan
TSAN_DIR ?= build-tsan
FUZZ_DIR ?= build-fuzz
FUZZ_CXX ?= clang++-14
# fuzz-smoke: seconds per target; fuzz-long: seconds (or FUZZ_RUNS executions) per target.
FUZZ_SMOKE_SECONDS ?= 30
FUZZ_SECONDS ?= 1800
FUZZ_RUNS ?=
FUZZ_JOBS ?= $(JOBS)

SANITIZER_CMAKE_FLAGS = -DBRACKWEN_WERROR=ON -DBRACKWEN_BENCHMARKS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo
ASAN_FLAGS = -fsanitize=address,undefined,float-cast-overflow -fno-sanitize-recover=all -fno-omit-frame-pointer
TSAN_FLAGS = -fsanitize=thread
FUZZ_FLAGS = -fsanitize=fuzzer-no-link,address,undefined,float-cast-overflow -fno-sanitize-recover=all \
	-fno-omit-frame-pointer

deps-sanitizers:
	tools/install-deps --sanitizers

test-asan: export ASAN_OPTIONS ?= detect_leaks=1:detect_stack_use_after_return=1:strict_init_order=1
test-asan: export UBSAN_OPTIONS ?= print_stacktrace=1
test-tsan: export TSAN_OPTIONS ?= suppressions=$(CURDIR)/tools/tsan-suppressions.txt:second_deadlock_stack=1

test-asan: deps-sanitizers
	@if [ ! -f $(ASAN_DIR)/CMakeCache.txt ]; then cmake -S . -B $(ASAN_DIR) $(SANITIZER_CMAKE_FLAGS) \
		"-DCMAKE_CXX_FLAGS=$(ASAN_FLAGS)" "-DCMAKE_EXE_LINKER_FLAGS=$(ASAN_FLAGS)"; fi
	cmake --build $(ASAN_DIR) -j $(JOBS)
	cd $(ASAN_DIR) && ctest -j $(JOBS) --output-on-failure --timeout 600

test-tsan: deps-sanitizers
	@if [ ! -f $(TSAN_DIR)/CMakeCache.txt ]; then cmake -S . -B $(TSAN_DIR) $(SANITIZER_CMAKE_FLAGS) \
		"-DCMAKE_CXX_FLAGS=$(TSAN_FLAGS)" "-DCMAKE_EXE_LINKER_FLAGS=$(TSAN_FLAGS)"; fi
	cmake --build $(TSAN_DIR) -j $(JOBS)
	cd $(TSAN_DIR) && ctest -j $(JOBS) --output-on-failure --timeout 600

fuzz: deps-sanitizers
	@if [ ! -f $(FUZZ_DIR)/CMakeCache.txt ]; then cmake -S . -B $(FUZZ_DIR) -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) \
		-DBRACKWEN_FUZZ=ON -DBRACKWEN_BENCHMARKS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS=$(FUZZ_FLAGS)"; fi
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target fuzzers

fuzz-smoke: fuzz
	tools/fuzz-run --build $(FUZZ_DIR) --jobs $(FUZZ_JOBS) --seconds $(FUZZ_SMOKE_SECONDS)

fuzz-long: fuzz
	tools/fuzz-run --build $(FUZZ_DIR) --jobs $(FUZZ_JOBS) --keep-going \
		$(if $(FUZZ_RUNS),--runs $(FUZZ_RUNS),--seconds $(FUZZ_SECONDS))
