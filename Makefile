# make example: install what is needed, build, run the pipeline on the bundled example.
# make test:    the same set-up, then every test (C++ units through ctest, then pytest).
PYTHON ?= python3
BUILD_DIR ?= build/py
JOBS ?= $(shell nproc)

.PHONY: deps build test example bench clean

deps:
	bash scripts/install_deps.sh

build: deps
	CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(PYTHON) -m pip install --no-build-isolation --no-deps -q \
	  --disable-pip-version-check --root-user-action=ignore \
	  -Cbuild-dir=$(BUILD_DIR) -Ccmake.define.QUILVANE_BUILD_TESTS=ON .

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)
	$(PYTHON) -m pytest -q tests

example: build
	$(PYTHON) examples/run_example.py

bench: build
	cmake -S . -B build/bench -G Ninja -DQUILVANE_BUILD_BENCH=ON -DPython_EXECUTABLE=$$(command -v $(PYTHON))
	ninja -C build/bench
	@echo "benchmarks built under build/bench/bench; see bench/README.md"

clean:
	rm -rf build example_out bench/out
