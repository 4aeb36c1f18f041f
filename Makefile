# make demo: set up everything and run the demo.
# make test: set up everything and run every test.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
PY := .venv/bin/python
# The trees that run the tests are the only ones built with the test hooks.
CMAKE_CPP := cmake -S . -G Ninja -DZELK_BUILD_TESTS=ON -DZELK_BUILD_BENCH=ON -DZELK_TEST_HOOKS=ON

.PHONY: all setup cpp cpp-asan cpp-tsan python test test-cpp test-python demo bench fuzz clean

all: python

setup:
	@scripts/setup.sh

cpp: setup
	@[ -f build/cpp/build.ninja ] || $(CMAKE_CPP) -B build/cpp >/dev/null
	@cmake --build build/cpp -j $(JOBS)

cpp-asan: setup
	@[ -f build/asan/build.ninja ] || $(CMAKE_CPP) -B build/asan -DCMAKE_BUILD_TYPE=Debug \
	  -DZELK_BUILD_BENCH=OFF -DZELK_SANITIZE=address,undefined >/dev/null
	@cmake --build build/asan -j $(JOBS)

# The runtime core, the storage executors, shared work and its waits, the alias registry and the configuration
# set under ThreadSanitizer.
TSAN_TESTS := zelk_native_core_tests zelk_storage_tests zelk_aliases_tests zelk_indexing_tests zelk_common_tests \
  zelk_auth_tests
TSAN_STORAGE_FILTER := RunBlockingTest.*:PoolsTest.*:BlockingPoolTest.*:SemaphoreTest.*:IoConcurrencyTest.*:CachingProviderTest.*:Cloud.ABuild*:HandBackTest.*:TokenCacheModel.*
cpp-tsan: setup
	@[ -f build/tsan/build.ninja ] || $(CMAKE_CPP) -B build/tsan -DCMAKE_BUILD_TYPE=Debug \
	  -DZELK_BUILD_BENCH=OFF -DZELK_SANITIZE=thread >/dev/null
	@cmake --build build/tsan -j $(JOBS) --target $(TSAN_TESTS)
	@TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" build/tsan/tests/cpp/zelk_native_core_tests
	@TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" build/tsan/tests/cpp/zelk_storage_tests \
	  --gtest_filter='$(TSAN_STORAGE_FILTER)'
	@TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" build/tsan/tests/cpp/zelk_common_tests \
	  --gtest_filter='SharedWork*:SharedOutcome*:StopPoints.*'
	@TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" build/tsan/tests/cpp/zelk_auth_tests \
	  --gtest_filter='InterruptedSharedWork.*'
	@TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" build/tsan/tests/cpp/zelk_aliases_tests \
	  --gtest_filter='AliasConcurrency.*'
	@TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" build/tsan/tests/cpp/zelk_indexing_tests \
	  --gtest_filter='ConfigSetConcurrency.*:SchedulerTest.*:LocalProjectScan.*:ScanCtxLocalWalk.*:OverlapTest.*:RemovalLogTest.*:HandOverAllocTest.*'

# The tests' build: with the test hooks of service access and the debug
# information (a plain `pip install .` leaves both out). Blank lines are
# dropped from pip's output; a failed build still fails the target.
python: setup
	@set -o pipefail; $(PY) -m pip install -q --no-build-isolation -C cmake.define.ZELK_TEST_HOOKS=ON \
	  -C install.strip=false . 2>&1 | { grep -v "^$$" || true; }
	@$(PY) -c "import _zelknative._core" 

# The C++ and Python tests run with the local test servers of scripts/servers up.
test-cpp: cpp cpp-asan cpp-tsan
	@scripts/with-servers.sh bash -c 'ctest --test-dir build/cpp -j $(JOBS) --output-on-failure && \
	  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir build/asan -j $(JOBS) --output-on-failure'

test-python: python
	@scripts/with-servers.sh $(PY) -m pytest -q tests/python

test: test-cpp test-python

demo: python
	@scripts/with-servers.sh $(PY) examples/demo.py

# Coverage-guided fuzzing of every parser of outside input (clang's libFuzzer with
# ASan and UBSan): FUZZ_SECONDS per harness, FUZZ_JOBS at once. `make test`
# replays the kept corpus and crash inputs without this build.
FUZZ_SECONDS ?= 60
FUZZ_JOBS ?= $(JOBS)
fuzz: setup
	@scripts/setup.sh fuzz
	@[ -f build/fuzz/build.ninja ] || CXX=clang++ cmake -S . -G Ninja -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DZELK_FUZZ=ON -DZELK_BUILD_TESTS=OFF -DZELK_SANITIZE=address,undefined >/dev/null
	@cmake --build build/fuzz -j $(JOBS) --target fuzz_all
	@FUZZ_SECONDS=$(FUZZ_SECONDS) FUZZ_JOBS=$(FUZZ_JOBS) scripts/fuzz.sh

bench: cpp python
	@scripts/with-servers.sh bench/run.sh

clean:
	rm -rf build
