# The two entry points of a fresh checkout: `make demo` and `make test`.
PRESET ?= default
BUILD  := build/$(PRESET)
JOBS   ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all deps configure build test demo asan tsan fuzz bench clean

all: build

deps:
	@scripts/install-deps

configure: deps
	@cmake --preset $(PRESET) -DWZ_WARNINGS_AS_ERRORS=$${WZ_WERROR:-OFF} >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@ctest --preset $(PRESET) -j $(JOBS)

demo: build
	@scripts/demo $(BUILD)

asan:
	@$(MAKE) --no-print-directory test PRESET=asan

tsan:
	@$(MAKE) --no-print-directory test PRESET=tsan

# The benchmarks: the library against a plain loop of the same bytes (BENCH_ARGS go to Google Benchmark).
bench: build
	@$(BUILD)/bench/wzbench $(BENCH_ARGS)

# The libFuzzer targets, each for FUZZ_SECONDS (default 60).
fuzz: deps
	@scripts/fuzz $(FUZZ_SECONDS)

clean:
	rm -rf build
