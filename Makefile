# Pagewick: `make run` builds and starts the application, `make test` builds
# and runs every test. Both install what they need first (scripts/setup).

BUILD      ?= build
JOBS       ?= $(shell nproc)
CMAKE_GEN  := -G Ninja
export CCACHE_BASEDIR := $(CURDIR)
# Clones in other folders share the cache (debug info keeps the first one's
# build folder, which only a debugger notices).
export CCACHE_NOHASHDIR := 1
export CCACHE_DIR ?= $(HOME)/.cache/ccache

.PHONY: setup run test test-ui test-tsan bench build-release build-asan build-tsan build-clang build-fuzz fuzz crash-test clean

setup:
	@bash scripts/setup

build-release: setup
	@cmake -S . -B $(BUILD)/release $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DPW_BUILD_TESTS=OFF -DPW_BUILD_BENCH=ON >/dev/null
	@cmake --build $(BUILD)/release -j $(JOBS)

# The sanitizer builds keep line tables and variables, but not GCC's tracking
# of variables through optimised code: with it the largest test files took
# four times as long to compile, for locations only a debugger reads. -Og
# compiles the libraries in about two thirds of -O1's time.
SAN_DEBUG_FLAGS := -g -Og -fno-var-tracking-assignments

# UNITY=N compiles the libraries N sources of a folder at a time, as one
# translation unit: a cold build takes far less time (CI), while with 1 a
# developer's rebuild compiles only the file changed. The clang check always
# batches, so a name two batched files both define shows there before CI.
UNITY ?= 1
CLANG_UNITY := 8

build-asan: setup
	@cmake -S . -B $(BUILD)/asan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="$(SAN_DEBUG_FLAGS)" -DPW_SANITIZE=address -DPW_UNITY_BATCH=$(UNITY) >/dev/null
	@cmake --build $(BUILD)/asan -j $(JOBS)

build-tsan: setup
	@cmake -S . -B $(BUILD)/tsan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="$(SAN_DEBUG_FLAGS)" -DPW_SANITIZE=thread -DPW_UNITY_BATCH=$(UNITY) >/dev/null
	@cmake --build $(BUILD)/tsan -j $(JOBS) --target pagewick_rt_tests

# The libraries compiled with clang (warnings are errors), nothing run: the
# macOS build uses clang. ccache keeps a warm rebuild short.
build-clang: setup
	@cmake -S . -B $(BUILD)/clang $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O0" \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DPW_BUILD_TESTS=OFF -DPW_UNITY_BATCH=$(CLANG_UNITY) >/dev/null
	@targets="pagewick_core pagewick_service"; \
	  cmake --build $(BUILD)/clang --target help | grep -q pagewick_app_lib && targets="$$targets pagewick_app_lib"; \
	  cmake --build $(BUILD)/clang -j $(JOBS) --target $$targets

# The fuzz targets: the libraries compiled with clang (warnings are errors, as
# the macOS build uses clang), ASan, UBSan and libFuzzer's coverage. `make
# fuzz` runs each target for FUZZ_SECONDS (FUZZ_JOBS at once).
# FUZZ_OPT: CI's short runs take -O0, which compiles in less time.
FUZZ_SECONDS ?= 60
FUZZ_JOBS    ?= 1
FUZZ_OPT     ?= -O1
build-fuzz: setup
	@cmake -S . -B $(BUILD)/fuzz $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="$(FUZZ_OPT) -gline-tables-only" \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DPW_BUILD_TESTS=OFF -DPW_FUZZ=ON -DPW_UNITY_BATCH=$(CLANG_UNITY) >/dev/null
	@targets="pagewick_core pagewick_service pagewick_app_lib $$(sed 's/ .*/_fuzz/' $(BUILD)/fuzz/fuzz_targets.txt)"; \
	  cmake --build $(BUILD)/fuzz -j $(JOBS) --target $$targets

fuzz: build-fuzz
	@FUZZ_JOBS=$(FUZZ_JOBS) bash scripts/fuzz $(BUILD)/fuzz $(FUZZ_SECONDS)

# Power loss under SQLite: the storage suite's power-cut tests with
# POWER_CUTS cut points each (a seed of their own unless POWER_SEED is given).
POWER_CUTS ?= 200
POWER_SEED ?= $(shell date +%s)
crash-test: build-asan
	@cd $(BUILD)/asan && echo "crash-test: seed $(POWER_SEED)" && \
	  PW_POWER_CUTS=$(POWER_CUTS) PW_POWER_SEED=$(POWER_SEED) ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  ./pagewick_core_tests --gtest_filter='PowerLoss*' --gtest_brief=1 > crash-test.log 2>&1; rc=$$?; \
	  grep -E '^\[  (FAILED|PASSED)|Failure|cut at event|differs|integrity|opening|resuming' crash-test.log | tail -n 40; \
	  awk '/^power_cut /{cuts += $$3; bad += $$5} END {print "bench power_cut_points " cuts+0 " cuts"; \
	    print "bench power_cut_failures " bad+0 " files"}' crash-test.log; exit $$rc

run: build-release
	@$(BUILD)/release/app/pagewick

test: build-asan
	@cd $(BUILD)/asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS)
	@$(MAKE) --no-print-directory test-ui

# The UI's type check and unit tests, then its end-to-end tests against the
# ASan build's executable (the harness turns its leak report off: leaks are
# the native tests' business, and a report at exit would hide the UI's result).
test-ui:
	@cd ui && npm run --silent typecheck && npx vitest run
	@cd ui && PAGEWICK_BIN=$(CURDIR)/$(BUILD)/asan/app/pagewick npx vitest run --config vitest.e2e.config.ts

test-tsan: build-tsan
	@cd $(BUILD)/tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest --output-on-failure -j $(JOBS) -R '^pagewick_rt_tests/'

bench: build-release
	@set -e; rm -f $(BUILD)/release/ui-bench.crawl; \
	  export PW_GRID_BENCH_FILE=$(CURDIR)/$(BUILD)/release/ui-bench.crawl; \
	  for b in $(BUILD)/release/core/bench/*_bench $(BUILD)/release/service/bench/*_bench $(BUILD)/release/app/bench/*_bench; do \
	  [ -x "$$b" ] || continue; echo "== $$(basename $$b)"; "$$b"; done
	@echo "== ui bench"; cd ui && PAGEWICK_BIN=$(CURDIR)/$(BUILD)/release/app/pagewick \
	  PW_UI_BENCH_CRAWL=$(CURDIR)/$(BUILD)/release/ui-bench.crawl npm run --silent bench
	@cd ui && if [ -f e2e/bench-graph.ts ]; then PAGEWICK_BIN=$(CURDIR)/$(BUILD)/release/app/pagewick npx tsx e2e/bench-graph.ts; fi

clean:
	rm -rf $(BUILD)
