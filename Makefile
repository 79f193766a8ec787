# make example: install what is needed, build, run the pipeline on the bundled example.
# make test:    the same set-up, then every test (C++ units through ctest, then pytest).
# make sanitize: the C++ tests and the module built with AddressSanitizer and
#                UndefinedBehaviorSanitizer, then ctest and pytest under them.
PYTHON ?= python3
BUILD_DIR ?= build/py
JOBS ?= $(shell nproc)
# Warnings are errors in CI's build.
WERROR ?= $(if $(CI),ON,OFF)
SANITIZE_DIR ?= build/sanitize

.PHONY: deps build test example bench sanitize clean

deps:
	PYTHON="$(PYTHON)" bash scripts/install_deps.sh

# A first build shows the configuration and each compile step as it goes;
# later ones, which mostly reuse the build directory, stay quiet.
BUILD_VERBOSITY = $(if $(wildcard $(BUILD_DIR)/CMakeCache.txt),-q,-v)

build: deps
	@[ -f $(BUILD_DIR)/CMakeCache.txt ] || echo "[build] first build: compiling the module, minimap2 and the C++ unit tests, each step shown as [done/all]; README.md says how long it takes"
	CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(PYTHON) -m pip install --no-build-isolation --no-deps $(BUILD_VERBOSITY) \
	  --disable-pip-version-check --root-user-action=ignore \
	  -Cbuild-dir=$(BUILD_DIR) -Ccmake.define.QUILVANE_BUILD_TESTS=ON -Ccmake.define.QUILVANE_WERROR=$(WERROR) .

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)
	$(PYTHON) -m pytest -q tests

example: build
	$(PYTHON) examples/run_example.py

# Warnings are checked by the test build: the sanitizers' instrumentation makes
# the compiler's flow analysis warn where nothing is wrong. The interpreter is
# not built with the sanitizers, so their runtimes are
# preloaded into it; leaks are not checked (the interpreter keeps its own
# objects until exit). The module is taken from the sanitizer build.
sanitize: deps
	cmake -S . -B $(SANITIZE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILVANE_SANITIZE=ON \
	  -DQUILVANE_BUILD_TESTS=ON -DQUILVANE_WERROR=OFF -DPython_EXECUTABLE=$$(command -v $(PYTHON))
	cmake --build $(SANITIZE_DIR) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir $(SANITIZE_DIR) --output-on-failure -j $(JOBS)
	LD_PRELOAD="$$(gcc -print-file-name=libasan.so) $$(gcc -print-file-name=libubsan.so)" \
	  ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:detect_odr_violation=0 UBSAN_OPTIONS=print_stacktrace=1 \
	  PYTHONPATH=$(CURDIR)/$(SANITIZE_DIR) $(PYTHON) -m pytest -q -p no:cacheprovider tests

bench: build
	cmake -S . -B build/bench -G Ninja -DQUILVANE_BUILD_BENCH=ON -DPython_EXECUTABLE=$$(command -v $(PYTHON))
	ninja -C build/bench
	@echo "benchmarks built under build/bench/bench; see bench/README.md"

clean:
	rm -rf build example_out bench/out
