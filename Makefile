# The README's commands: make run, make test (and make build, make bench,
# make asan, make tsan).
# One compile job per core, as far as memory allows: a large unity batch
# takes up to 3 GB.
JOBS ?= $(shell n=$$(nproc); m=$$(awk '/^MemAvailable:/ { print int($$2 / 3145728) }' /proc/meminfo); \
          if [ "$$m" -lt 1 ]; then m=1; fi; if [ "$$m" -lt "$$n" ]; then echo $$m; else echo $$n; fi)
# Most tests wait (on the program they start, its loopback fakes, their own
# timers) rather than compute, so a machine with few cores runs eight at once;
# the tests that measure time run alone whatever the number. JOBS=N sets both.
TEST_JOBS ?= $(if $(filter command line environment,$(origin JOBS)),$(JOBS),$(shell n=$$(nproc); if [ $$n -lt 8 ]; then echo 8; else echo $$n; fi))
PORT ?= 8765
SERVE_ARGS = serve --http 127.0.0.1:$(PORT)
ARGS ?= $(SERVE_ARGS)
PRESET ?= default
BUILD_DIR = $(if $(filter default,$(PRESET)),build,build-$(PRESET))

.PHONY: deps configure build test run bench bench-instance asan tsan clean

deps:
	@bash scripts/install-deps.sh

configure: deps
	@if [ ! -f $(BUILD_DIR)/build.ninja ]; then cmake --preset $(PRESET) >/dev/null; fi

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

# The suite has a build of its own (build-test/): the program compiled with
# light optimisation (-Og), which compiles in a little over half the time of
# the optimised build, and the tests at -O0. It builds every benchmark too,
# running none, so that a change to what they share with the tests (the
# loopback fakes) cannot break make bench unseen: a test of the suite builds
# them beside the other tests. make build, make run and make bench build the
# optimised program. The run fails when the build or a
# test left anything new beside the sources: what they make belongs under
# build-test/.
test: PRESET = test
test: configure
	@bash scripts/untouched-tree.sh sh -c 'cmake --build $(BUILD_DIR) -j $(JOBS) && cd $(BUILD_DIR) && \
	  ctest -j $(TEST_JOBS) --output-on-failure --timeout 300'

run: build
	@if [ "$(ARGS)" = "$(SERVE_ARGS)" ]; then \
	  echo "wendro serves the hook protocol on http://127.0.0.1:$(PORT)/ (one JSON-RPC message per POST; Ctrl-C stops it)"; \
	fi
	./build/wendro $(ARGS)

# The build's output goes to build-bench/build.log (its end is shown when it
# fails), so that what the benchmarks print is their figures.
bench: deps
	@if [ ! -f build-bench/build.ninja ]; then cmake --preset bench >/dev/null; fi
	@echo "== build (build-bench/build.log)"
	@cmake --build build-bench -j $(JOBS) >build-bench/build.log 2>&1 || { tail -n 40 build-bench/build.log; exit 1; }
	@bash bench/run.sh

# The team server alone under wrk (GET /v1/me with a person's key).
bench-instance: build
	@WENDRO_BINARY=$(BUILD_DIR)/wendro bash bench/instance_wrk.sh

# A sanitizer preset's build, then the whole suite under it with the
# suppressions and settings its test preset passes (tests/*.supp). The
# configure step always runs, so a changed preset takes effect.
asan tsan: deps
	@cmake --preset $@ >/dev/null
	@cmake --build build-$@ -j $(JOBS)
	@ctest --preset $@ -j $(JOBS)

clean:
	rm -rf build build-test build-bench build-asan build-tsan
