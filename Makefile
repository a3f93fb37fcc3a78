# ferry: `make run` builds and starts the server in examples/; `make test`
# builds and runs every test. Both install missing packages first.

BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all setup build run test bench bench-quick fuzz clean

all: build

setup:
	@bash scripts/setup.sh

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)

build: setup $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

run: build
	cd examples && ../$(BUILD)/ferry-server

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300

bench: build
	FERRY_SETUP_BENCH=1 bash scripts/setup.sh
	bash bench/run.sh full

bench-quick: build
	FERRY_SETUP_BENCH=1 bash scripts/setup.sh
	bash bench/run.sh quick

fuzz:
	FERRY_SETUP_FUZZ=1 bash scripts/setup.sh
	bash fuzz/run.sh $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD)
