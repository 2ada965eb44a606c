# The two commands of the README, and the builds behind them.
BUILD ?= build
SANITIZE ?=
JOBS ?= $(shell nproc)

.PHONY: all deps build test demo clean

all: build

deps:
	bash scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) -DQVN_SANITIZE=$(SANITIZE) >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

test: build
	bash scripts/run-tests $(BUILD)

demo: build
	bash scripts/demo $(BUILD)

clean:
	rm -rf build build-*
