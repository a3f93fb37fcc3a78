# ferry: `make run` builds ferry-server and ferry and starts the server in
# examples/, installing only what those two need; `make test` installs the
# rest, builds everything and runs every test.

BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all setup build run test test-asan test-tsan tidy lint bench bench-quick fuzz deb clean

all: build

setup:
	@bash scripts/setup.sh

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFERRY_TESTS=ON -DFERRY_BENCH=ON $(CMAKE_FLAGS)

build: setup $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

# A build directory made here leaves the tests and benchmarks out (they need
# packages of their own); make test turns them on.
run:
	@bash scripts/setup.sh run
	@test -f $(BUILD)/build.ninja || cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DFERRY_TESTS=OFF -DFERRY_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS) --target ferry-server ferry
	cd examples && $(abspath $(BUILD))/ferry-server

# Every test, then again under ASan+UBSan, then the concurrency tests under
# TSan, then clang-tidy. The sanitizer builds leave out the peer (its tunnel
# code takes many minutes to compile under ASan) and the benchmarks.
test: setup
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFERRY_WERROR=ON -DFERRY_TESTS=ON -DFERRY_BENCH=ON \
	  $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300
	$(MAKE) test-asan test-tsan tidy lint

# clang-tidy over every library source (.clang-tidy has the checks); fails
# on any finding. Needs only a configured build directory.
tidy: setup $(BUILD)/build.ninja
	JOBS=$(JOBS) bash scripts/tidy.sh $(BUILD)

# The libraries and the server built once with clang and its thread-safety
# analysis: a field marked FERRY_GUARDED_BY touched without its lock, or a
# FERRY_REQUIRES function called without it, fails the build (util/mutex.hpp).
LINT_TARGETS = util skrivel pealwick websocket server server_cluster ferry-server
lint: setup
	cmake -S . -B build-lint -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
	  -DCMAKE_CXX_FLAGS="-Wthread-safety -Werror=thread-safety" -DFERRY_TESTS=OFF -DFERRY_BENCH=OFF -DFERRY_PEER=OFF
	cmake --build build-lint -j $(JOBS) --target $(LINT_TARGETS)

test-asan: setup
	cmake -S . -B build-asan -G Ninja -DFERRY_SANITIZE=address -DFERRY_BENCH=OFF -DFERRY_PEER=OFF
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS) --timeout 300

TSAN_TESTS = skrivel_tests pealwick_tests websocket_tests server_tests server_cluster_tests integration_tests ferry-server
test-tsan: setup
	cmake -S . -B build-tsan -G Ninja -DFERRY_SANITIZE=thread -DFERRY_BENCH=OFF -DFERRY_FUZZ_REPLAY=OFF -DFERRY_PEER=OFF
	cmake --build build-tsan -j $(JOBS) --target $(TSAN_TESTS)
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 build-tsan/tests/skrivel/skrivel_tests
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 build-tsan/tests/pealwick/pealwick_tests
	TSAN_OPTIONS=halt_on_error=1 build-tsan/tests/websocket/websocket_tests
	TSAN_OPTIONS=halt_on_error=1 build-tsan/tests/server/server_tests --gtest_filter='Metrics.*:RegistryAttach.*:RegistryListing.*'
	TSAN_OPTIONS=halt_on_error=1 build-tsan/tests/integration/integration_tests \
	  --gtest_filter='Relay.*:TlsRelay.*:SmallQueueRelay.*:LimitedRelay.*:Front.*:Conformance.*:Process/StalledLogOutput.*:Names.*:NameRace.*:AttachDeadline.*:UserRules.*:SaltFileReload.*:ListingServer.*'
	TSAN_OPTIONS=halt_on_error=1 build-tsan/tests/server/cluster/server_cluster_tests
	TSAN_OPTIONS=halt_on_error=1 build-tsan/tests/integration/integration_tests --gtest_filter='Cluster.*'
	TSAN_OPTIONS=halt_on_error=1 /usr/bin/python3 tests/integration/drain_flow.py $(CURDIR)/build-tsan/ferry-server
	TSAN_OPTIONS=halt_on_error=1 /usr/bin/python3 tests/integration/admin_api_flow.py $(CURDIR)/build-tsan/ferry-server

bench: build
	FERRY_SETUP_BENCH=1 bash scripts/setup.sh
	bash bench/run.sh full

bench-quick: build
	FERRY_SETUP_BENCH=1 bash scripts/setup.sh
	bash bench/run.sh quick

fuzz:
	FERRY_SETUP_FUZZ=1 bash scripts/setup.sh
	bash fuzz/run.sh $(FUZZ_SECONDS)

# The Debian package, from the normal build: $(BUILD)/ferry_<version>_<arch>.deb.
deb: build
	cd $(BUILD) && cpack -G DEB

clean:
	rm -rf $(BUILD)
