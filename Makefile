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

ASAN_FLAGS = -fsanitize=address,undefined,float-cast-overflow -fno-sanitize-recover=all -fno-omit-frame-pointer
TSAN_FLAGS = -fsanitize=thread
FUZZ_FLAGS = -fsanitize=fuzzer-no-link,address,undefined,float-cast-overflow -fno-sanitize-recover=all \
	-fno-omit-frame-pointer

# The instrumentation makes g++ warn where the plain build does not (false
# "may be used uninitialized" in libstdc++'s <regex>); `make test` keeps -Werror.
SANITIZER_CMAKE_FLAGS ?= -DBRACKWEN_WERROR=OFF

# $(call sanitizer-test,<directory>,<flags>): configures, builds and runs every test there.
sanitizer-test = cmake -S . -B $(1) $(SANITIZER_CMAKE_FLAGS) "-DCMAKE_CXX_FLAGS=$(2)" "-DCMAKE_EXE_LINKER_FLAGS=$(2)" > /dev/null && \
	$(MAKE) --no-print-directory BUILD_DIR=$(1) build-test-programs && \
	cd $(1) && ctest -j $(JOBS) --output-on-failure --timeout 600

deps-sanitizers:
	tools/install-deps --sanitizers

.PHONY: build-test-programs
build-test-programs:
	$(call build-targets,test_programs)

test-asan: export ASAN_OPTIONS ?= detect_leaks=1:detect_stack_use_after_return=1:strict_init_order=1
test-asan: export UBSAN_OPTIONS ?= print_stacktrace=1
test-asan: deps-sanitizers
	$(call sanitizer-test,$(ASAN_DIR),$(ASAN_FLAGS))

test-tsan: export TSAN_OPTIONS ?= suppressions=$(CURDIR)/tools/tsan-suppressions.txt:second_deadlock_stack=1
test-tsan: deps-sanitizers
	$(call sanitizer-test,$(TSAN_DIR),$(TSAN_FLAGS))

fuzz: deps-sanitizers
	cmake -S . -B $(FUZZ_DIR) -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) -DBRACKWEN_FUZZ=ON "-DCMAKE_CXX_FLAGS=$(FUZZ_FLAGS)" > /dev/null
	$(MAKE) --no-print-directory BUILD_DIR=$(FUZZ_DIR) build-fuzzers

.PHONY: build-fuzzers
build-fuzzers:
	$(call build-targets,fuzzers)

fuzz-smoke: fuzz
	tools/fuzz-run --build $(FUZZ_DIR) --jobs $(FUZZ_JOBS) --seconds $(FUZZ_SMOKE_SECONDS)

fuzz-long: fuzz
	tools/fuzz-run --build $(FUZZ_DIR) --jobs $(FUZZ_JOBS) --keep-going \
		$(if $(FUZZ_RUNS),--runs $(FUZZ_RUNS),--seconds $(FUZZ_SECONDS))
