# Front door: `make test` installs what is missing, configures, builds and runs every test.
BUILD ?= build
VD_SANITIZE ?= OFF
JOBS ?= $(shell nproc)

.PHONY: deps configure build test clean

deps:
	scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD) -DVD_SANITIZE=$(VD_SANITIZE)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD)
