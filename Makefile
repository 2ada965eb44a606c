# The two commands of the README, and the builds behind them.
BUILD ?= build
SANITIZE ?=
WERROR ?= OFF
JOBS ?= $(shell nproc)

.PHONY: all deps configure build test demo deb fuzz format check clean

all: build

deps:
	bash scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD) -DQVN_SANITIZE=$(SANITIZE) -DQVN_WERROR=$(WERROR) >/dev/null

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	bash scripts/run-tests $(BUILD)

# The demo needs the daemon alone: the suites, benchmarks and fuzz replays wait for `make test`.
demo: configure
	cmake --build $(BUILD) -j $(JOBS) --target qvnmd
	bash scripts/demo $(BUILD)

# The Debian package build-deb/qvnmd_<version>_amd64.deb (no test suite), checked with lintian.
deb: deps
	bash scripts/build-deb build-deb

# Runs every fuzz target of fuzz/ for 60 s (libFuzzer, clang); `make fuzz FUZZ_SECONDS=15` for less.
FUZZ_SECONDS ?= 60
fuzz: deps
	bash scripts/run-fuzz $(FUZZ_SECONDS)

# Rewrites every C++ file in the repository's clang-format style.
format:
	bash scripts/check-format --fix

# The checks CI runs before the suites: formatting and the layering of includes.
check:
	bash scripts/check-format
	bash scripts/check-layers

clean:
	rm -rf build build-*
