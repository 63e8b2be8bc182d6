# make run    start the server on the embedded default configuration
# make test   set up, build and pass every test
# make build  set up and build only
# make install [PREFIX=/usr/local] [DESTDIR=...]  install the stripped server, an example
#              configuration and a systemd unit
BUILD ?= build
SAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
ARGS ?=
# Compiler-cache hits across checkouts in other directories (CI clones afresh).
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1

PREFIX ?= /usr/local

.PHONY: setup build install run test test-asan test-tsan bench clean

setup:
	@./scripts/setup.sh

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

build: setup $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

install: build
	cmake --install $(BUILD) --prefix $(PREFIX) --strip

run: setup $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target quivra
	./scripts/run-demo.sh $(BUILD) $(ARGS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300

test-asan: setup
	cmake -S . -B $(SAN_BUILD) -G Ninja -DQUIVRA_SANITIZE=ON $(CMAKE_FLAGS)
	cmake --build $(SAN_BUILD) -j $(JOBS)
	cd $(SAN_BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

# ThreadSanitizer over the subsystems with the most sharing between threads. The engine's deep
# nesting cases are left out: instrumented frames are several times larger, so the native stack
# margin those cases probe does not hold under the sanitizer.
TSAN_SKIP = -ExecuteTest.HostileInputEndsCleanly
test-tsan: setup
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DQUIVRA_TSAN=ON -DQUIVRA_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target http_test server_test storage_test storage_redis_test runloop_test sandbox_test
	set -e; for t in http server storage runloop sandbox; do \
	  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" QUIVRA_BINARY=$(TSAN_BUILD)/src/quivra \
	    $(TSAN_BUILD)/tests/$$t/$${t}_test --gtest_brief=1 --gtest_filter=$(TSAN_SKIP); done
	TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" $(TSAN_BUILD)/tests/storage/storage_redis_test --gtest_brief=1

bench:
	@./scripts/setup.sh --bench
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUIVRA_BENCH=ON -DQUIVRA_TESTS=OFF
	cmake --build build-bench -j $(JOBS)
	./scripts/bench.sh build-bench

clean:
	rm -rf $(BUILD) $(SAN_BUILD) $(TSAN_BUILD) build-bench
