# Front door: `make run` and `make test` work on a fresh machine.
JOBS ?= $(shell nproc)
BUILD_TEST ?= build/test
BUILD_RELEASE ?= build/release
BUILD_DEV ?= build/dev

.PHONY: setup build test run bench clean

setup:
	@bash scripts/setup.sh

build: setup
	@cmake -S . -B $(BUILD_DEV) -G Ninja -DCMAKE_BUILD_TYPE=Debug >/dev/null
	@cmake --build $(BUILD_DEV) -j $(JOBS)

test: setup
	@cmake -S . -B $(BUILD_TEST) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DOSTREL_WERROR=ON -DOSTREL_SANITIZE=ON >/dev/null
	@cmake --build $(BUILD_TEST) -j $(JOBS)
	@cd $(BUILD_TEST) && ctest --output-on-failure -j $(JOBS) --timeout 300 --repeat until-pass:2

run: setup
	@cmake -S . -B $(BUILD_RELEASE) -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build $(BUILD_RELEASE) -j $(JOBS)
	@bash scripts/run.sh $(BUILD_RELEASE)

bench: setup
	@cmake -S . -B $(BUILD_RELEASE) -G Ninja -DCMAKE_BUILD_TYPE=Release -DOSTREL_BENCH=ON >/dev/null
	@cmake --build $(BUILD_RELEASE) -j $(JOBS)
	@for b in $(BUILD_RELEASE)/bench/*_bench; do echo "== $$b"; "$$b" || exit 1; done

clean:
	rm -rf build
