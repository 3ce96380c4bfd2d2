# The two entry points of a fresh checkout: `make demo` and `make test`.
PRESET ?= default
BUILD  := build/$(PRESET)
# Parallel jobs of the build and of ctest: JOBS=N, else CMAKE_BUILD_PARALLEL_LEVEL from the
# environment, else one per core.
JOBS   ?= $(or $(CMAKE_BUILD_PARALLEL_LEVEL),$(shell nproc 2>/dev/null || echo 2))
# What the demo runs (scripts/demo), each with the library it links: the simulator, the text demo, the
# example host program and, where the preset builds it, the panel. No test program is built for it.
DEMO_TARGETS ?= wzsim textdemo wzlink_example $(if $(filter m32 fuzz,$(PRESET)),,WzLinkPanel)
# Options of scripts/install-deps (--bench, --fuzz, --m32, --ci).
DEPS_OPTIONS ?=

.PHONY: all deps configure build test demo asan tsan fuzz bench campaign clean

all: build

deps:
	@scripts/install-deps $(DEPS_OPTIONS)

# WZ_WERROR=ON|OFF sets warnings as errors; unset, a build folder keeps what it was configured with
# (a fresh one: off), so `make bench` after a CI-style build does not rebuild everything.
configure: deps
	@cmake --preset $(PRESET) $${WZ_WERROR:+-DWZ_WARNINGS_AS_ERRORS=$$WZ_WERROR} >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@ctest --preset $(PRESET) -j $(JOBS)

demo: configure
	@cmake --build $(BUILD) -j $(JOBS) --target $(DEMO_TARGETS)
	@scripts/demo $(BUILD)

asan:
	@$(MAKE) --no-print-directory test PRESET=asan

tsan:
	@$(MAKE) --no-print-directory test PRESET=tsan

# The benchmarks: the library against a plain client of the same bytes (BENCH_ARGS go to wzbench: its
# --cpus, --rounds and --round_ms, and the options of Google Benchmark; see bench/README.md).
bench: DEPS_OPTIONS += --bench
bench: build
	@$(BUILD)/bench/wzbench $(BENCH_ARGS)

# The randomized campaign through the library's exports, for CAMPAIGN_SECONDS (default 600), replaying
# CAMPAIGN_SEED when given; `make test` runs it for 40 s.
CAMPAIGN_SECONDS ?= 600
campaign: configure
	@cmake --build $(BUILD) -j $(JOBS) --target test_library_campaign
	@WZ_CAMPAIGN_SECONDS=$(CAMPAIGN_SECONDS) $(if $(CAMPAIGN_SEED),WZ_CAMPAIGN_SEED=$(CAMPAIGN_SEED)) \
		$(BUILD)/tests/test_library_campaign --gtest_filter='Campaign.*'

# The libFuzzer targets, each for FUZZ_SECONDS (default 60).
fuzz: DEPS_OPTIONS += --fuzz
fuzz: deps
	@scripts/fuzz $(FUZZ_SECONDS)

clean:
	rm -rf build
