# `make`:      install missing packages and build every program (optimised, into build/release).
# `make test`: install missing packages, build the sanitised Debug build, run every test.
# `make run`:  the demo server and the service logged in to it (an optimised build of the service and
#              the extension drivers alone, without the tests' npm packages); Ctrl-C stops both.
# `make bench`: build the optimised benchmarks and run each one.
# `make test-stress`: the whole suite, several rounds, each beside a CPU and I/O load (scripts/stress.sh).
SHELL := /bin/bash
ROOT := $(CURDIR)
JOBS ?= $(shell nproc)
TEST_DIR := build/test
REL_DIR := build/release
export CCACHE_BASEDIR := $(ROOT)
export CCACHE_NOHASHDIR := 1
RELEASE_CONFIGURE = cmake -S . -B $(REL_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELTO_TESTS=OFF
# What `make run` runs: the service, and the drivers it names for the drive it mounts.
RUN_TARGETS := veltoservice menuverbs-cli moveguard-cli overlaybadges-cli

.PHONY: all deps test test-stress build-test release release-run bench run clean

all: release

deps:
	@bash scripts/deps.sh

build-test: deps
	cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELTO_SANITIZE=ON -DVELTO_BENCH=OFF
	cmake --build $(TEST_DIR) -j $(JOBS)

test: build-test
	cd $(TEST_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 900

# STRESS_ROUNDS (3), STRESS_CPUS (a taskset list, e.g. 0,1), STRESS_JOBS, STRESS_LOAD, STRESS_REGEX: see the script.
test-stress: build-test
	@TEST_DIR=$(TEST_DIR) bash scripts/stress.sh

release: deps
	$(RELEASE_CONFIGURE)
	cmake --build $(REL_DIR) -j $(JOBS)

release-run:
	@bash scripts/deps.sh --no-npm
	$(RELEASE_CONFIGURE)
	cmake --build $(REL_DIR) -j $(JOBS) --target $(RUN_TARGETS)

bench: release
	@set -e; for b in $(REL_DIR)/bench/bench_*; do [ -x "$$b" ] || continue; echo "== $$b"; "$$b"; done

run: release-run
	@REL_DIR=$(ROOT)/$(REL_DIR) bash scripts/run.sh

clean:
	rm -rf build
