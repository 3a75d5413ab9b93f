# `make test`: install missing packages, build the sanitised Debug build, run every test.
# `make run`:  the service (an optimised build).
# `make bench`: build the optimised benchmarks and run each one.
SHELL := /bin/bash
ROOT := $(CURDIR)
JOBS ?= $(shell nproc)
TEST_DIR := build/test
REL_DIR := build/release
export CCACHE_BASEDIR := $(ROOT)
export CCACHE_NOHASHDIR := 1

.PHONY: deps test build-test release bench run clean

deps:
	@bash scripts/deps.sh

build-test: deps
	cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELTO_SANITIZE=ON -DVELTO_BENCH=OFF
	cmake --build $(TEST_DIR) -j $(JOBS)

test: build-test
	cd $(TEST_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 600

release: deps
	cmake -S . -B $(REL_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELTO_TESTS=OFF
	cmake --build $(REL_DIR) -j $(JOBS)

bench: release
	@set -e; for b in $(REL_DIR)/bench/bench_*; do [ -x "$$b" ] || continue; echo "== $$b"; "$$b"; done

run: release
	@echo "veltoservice is not built yet: the base library, metadata store, block store and server API client exist as libraries (see README)."

clean:
	rm -rf build
