# The README's two commands: `make demo` and `make test`. Both set up the machine first.
PYTHON ?= python3
CPP_BUILD ?= build/cpp
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)
ASAN_BUILD ?= build/asan
TSAN_BUILD ?= build/tsan
# How many times its usual length `make fuzz` runs each fuzz test; FUZZ_SEED moves the seeds.
FUZZ_SCALE ?= 1
FUZZ_SEED ?= 0

.PHONY: setup install check-includes test test-python test-cpp test-asan test-tsan fuzz asan-build tsan-build demo bench bench-all bench-peers clean docs

setup:
	scripts/setup

# Serialised by a lock so that parallel work in one checkout never shares a half-built tree.
install: setup
	mkdir -p build
	flock build/.install.lock $(PYTHON) -m pip install --no-build-isolation --no-deps -q .

test-python: install
	$(PYTHON) -m pytest -q tests/python

test-cpp: setup
	cmake -S . -B $(CPP_BUILD) -DZUV_BUILD_TESTS=ON -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)
	cmake --build $(CPP_BUILD) -j $(JOBS)
	ctest --test-dir $(CPP_BUILD) --output-on-failure -j $(JOBS)

# No include runs against the layers (the script names them); quick, so first.
check-includes:
	$(PYTHON) scripts/check_includes

test: check-includes test-python test-cpp

# The user guide, in build/docs/index.html; a warning fails the build (the Python tests build it too).
docs: install
	$(PYTHON) -m sphinx -W --keep-going -q -b html docs build/docs

# The peers the benchmarks compare against, as baselines only; pip leaves them
# alone once present. BENCH_ARGS passes options to the table of record, e.g.
# `make bench BENCH_ARGS="--points 10000"` for a quick run.
bench-peers: install
	$(PYTHON) -m pip install -q -r bench/requirements.txt

bench: bench-peers
	$(PYTHON) bench/record.py $(BENCH_ARGS)

# The table of record, then every other benchmark with its own table.
bench-all: bench-peers
	PYTHON=$(PYTHON) scripts/bench

# ---- Sanitizers. Each tree builds the runtime library, the module and the C++
# tests once, with line tables so that reports name lines. The module is used
# from its build folder, never installed, so the venv's _zuv stays as it is.
SANITIZER_CMAKE = -DZUV_BUILD_TESTS=ON -DZUV_BUILD_MODULE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" -DPython_EXECUTABLE=$$(command -v $(PYTHON)) \
	-Dpybind11_DIR=$$($(PYTHON) -m pybind11 --cmakedir) $(CMAKE_FLAGS)
# CPython is not instrumented: the sanitizer runtime must be loaded first, and
# libstdc++ with it so that its exceptions pass through the interceptors.
runtime = $(shell $(CXX) -print-file-name=$(1)) $(shell $(CXX) -print-file-name=libstdc++.so.6)
# ZUV_SANITIZED makes the Python suite skip what only measures time or runs many processes.
ASAN_ENV = ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:detect_stack_use_after_return=0 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ZUV_SANITIZED=address
TSAN_ENV = TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(CURDIR)/tests/tsan_suppressions.txt" \
	ZUV_SANITIZED=thread
asan-build: setup
	cmake -S . -B $(ASAN_BUILD) $(SANITIZER_CMAKE) -DZUV_SANITIZE=ON
	cmake --build $(ASAN_BUILD) -j $(JOBS)

tsan-build: setup
	cmake -S . -B $(TSAN_BUILD) $(SANITIZER_CMAKE) -DZUV_SANITIZE_THREAD=ON
	cmake --build $(TSAN_BUILD) -j $(JOBS)

# Python under a sanitizer, with the module of that sanitizer's tree and the
# package zuv from its source folder. Standard error is not captured, so that
# a report reaches it before the process halts.
sanitized_pytest = env $(2) LD_PRELOAD="$(call runtime,$(3))" PYTHONPATH=$(abspath $(1)):$(abspath python) \
	$(PYTHON) -m pytest -q -p no:cacheprovider --capture=sys

# Both suites under a sanitizer: the tree, its environment and its runtime.
# The fuzz tests are left to `make fuzz`.
define sanitized_suites
env $(2) ctest --test-dir $(1) --output-on-failure -j $(JOBS) -E '^Fuzz\.'
$(call sanitized_pytest,$(1),$(2),$(3)) --ignore=tests/python/test_text_fuzz.py tests/python
endef

test-asan: asan-build
	$(call sanitized_suites,$(ASAN_BUILD),$(ASAN_ENV),libasan.so)

test-tsan: tsan-build
	$(call sanitized_suites,$(TSAN_BUILD),$(TSAN_ENV),libtsan.so)

# Mutated graph files and source texts under the address sanitizer, with fixed
# seeds; `make fuzz FUZZ_SCALE=100 FUZZ_SEED=7` is a longer, different run.
FUZZ_ENV = $(ASAN_ENV) ZUV_FUZZ_SCALE=$(FUZZ_SCALE) ZUV_FUZZ_SEED=$(FUZZ_SEED)
fuzz: asan-build
	env $(FUZZ_ENV) $(ASAN_BUILD)/zuv_tests --gtest_filter='Fuzz.*' --gtest_brief=1
	$(call sanitized_pytest,$(ASAN_BUILD),$(FUZZ_ENV),libasan.so) tests/python/test_text_fuzz.py
