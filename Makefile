# Front door: `make run` and `make test` work on a fresh machine.
JOBS ?= $(shell nproc)
BUILD_TEST ?= build/test
BUILD_RELEASE ?= build/release
BUILD_RELEASE_CHECK ?= build/release-check
BUILD_DEV ?= build/dev
BUILD_FUZZ ?= build/fuzz
FUZZ_SECONDS ?= 60
FUZZ_JOBS ?= 4
FUZZ_TARGETS ?= .

.PHONY: setup build test release-check run bench fuzz clean

setup:
	@bash scripts/setup.sh

build: setup
	@cmake -S . -B $(BUILD_DEV) -G Ninja -DCMAKE_BUILD_TYPE=Debug >/dev/null
	@cmake --build $(BUILD_DEV) -j $(JOBS)

# Every test runs once and a failure fails the target, with one exception: the
# tests labelled nats_client (those that drive the NATS client library: its
# own tests, the service clients' and the worker's) may meet a race in that
# library's teardown under load, so one of them that fails gets a second run. Both groups always run.
test: setup
	@cmake -S . -B $(BUILD_TEST) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DOSTREL_WERROR=ON -DOSTREL_SANITIZE=ON -DOSTREL_TESTS=ON >/dev/null
	@cmake --build $(BUILD_TEST) -j $(JOBS)
	@status=0; \
	  ctest --test-dir $(BUILD_TEST) --output-on-failure -j $(JOBS) --timeout 300 \
	    --label-exclude '^nats_client$$' || status=1; \
	  ctest --test-dir $(BUILD_TEST) --output-on-failure -j $(JOBS) --timeout 300 \
	    --label-regex '^nats_client$$' --repeat until-pass:2 || status=1; \
	  exit $$status

# What `make run` builds, in its own build directory, with warnings as errors:
# the first build a new user sees stays silent. The worker built so (its C++
# runtime linked in) must then load and answer -h. CI runs it beside `make test`.
release-check: setup
	@cmake -S . -B $(BUILD_RELEASE_CHECK) -G Ninja -DCMAKE_BUILD_TYPE=Release -DOSTREL_TESTS=OFF -DOSTREL_WERROR=ON >/dev/null
	@cmake --build $(BUILD_RELEASE_CHECK) -j $(JOBS) --target ostrel-agent ostrel_scripthelper
	@$(BUILD_RELEASE_CHECK)/cmd/ostrel-agent/ostrel-agent -h 2>/dev/null

# Builds only what it runs: the worker and the script helper beside it.
run: setup
	@cmake -S . -B $(BUILD_RELEASE) -G Ninja -DCMAKE_BUILD_TYPE=Release -DOSTREL_TESTS=OFF >/dev/null
	@cmake --build $(BUILD_RELEASE) -j $(JOBS) --target ostrel-agent ostrel_scripthelper
	@bash scripts/run.sh $(BUILD_RELEASE)

bench: setup
	@cmake -S . -B $(BUILD_RELEASE) -G Ninja -DCMAKE_BUILD_TYPE=Release -DOSTREL_TESTS=OFF -DOSTREL_BENCH=ON >/dev/null
	@cmake --build $(BUILD_RELEASE) -j $(JOBS)
	@for b in $(BUILD_RELEASE)/bench/*_bench; do echo "== $$b"; "$$b" || exit 1; done

# Builds the fuzz targets with clang, libFuzzer, AddressSanitizer and UBSan,
# and runs each for FUZZ_SECONDS (FUZZ_JOBS at a time; FUZZ_TARGETS, a regex,
# picks some). `make test` replays their seeds and past crashes without clang.
fuzz:
	@bash scripts/setup.sh fuzz
	@CXX=clang++ cmake -S . -B $(BUILD_FUZZ) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTREL_FUZZ=ON -DOSTREL_SANITIZE=ON -DOSTREL_TESTS=OFF >/dev/null
	@cmake --build $(BUILD_FUZZ) -j $(JOBS) --target fuzz_targets
	@bash fuzz/run.sh $(BUILD_FUZZ) $(FUZZ_SECONDS) $(FUZZ_JOBS) '$(FUZZ_TARGETS)'

clean:
	rm -rf build
