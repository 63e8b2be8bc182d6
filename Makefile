# make run    start the server on the embedded default configuration
# make test   set up, build and pass every test
# make build  set up and build only
BUILD ?= build
SAN_BUILD ?= build-asan
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
ARGS ?=
# Compiler-cache hits across checkouts in other directories (CI clones afresh).
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1

.PHONY: setup build run test test-asan bench clean

setup:
	@./scripts/setup.sh

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

build: setup $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

run: setup $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target quivra
	./scripts/run-demo.sh $(BUILD) $(ARGS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300

test-asan: setup
	cmake -S . -B $(SAN_BUILD) -G Ninja -DQUIVRA_SANITIZE=ON $(CMAKE_FLAGS)
	cmake --build $(SAN_BUILD) -j $(JOBS)
	cd $(SAN_BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

bench: setup
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUIVRA_BENCH=ON -DQUIVRA_TESTS=OFF
	cmake --build build-bench -j $(JOBS)
	./scripts/bench.sh build-bench

clean:
	rm -rf $(BUILD) $(SAN_BUILD) build-bench
