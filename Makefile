# The README's two commands: `make demo` and `make test`. Both set up the machine first.
PYTHON ?= python3
CPP_BUILD ?= build/cpp
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)

.PHONY: setup install test test-python test-cpp demo bench clean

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

test: test-python test-cpp

demo: install
	$(PYTHON) examples/demo.py

bench: install
	scripts/bench

clean:
	rm -rf build
