# Front door: `make test` installs what is missing, configures, builds and runs every test.
BUILD ?= build
VD_SANITIZE ?= OFF
JOBS ?= $(shell nproc)

.PHONY: deps configure build test run clean

deps:
	scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD) -DVD_SANITIZE=$(VD_SANITIZE)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# Opens the program's window (needs a desktop session: DISPLAY or WAYLAND_DISPLAY).
run: configure
	cmake --build $(BUILD) -j $(JOBS) --target veldramart-uploader
	$(BUILD)/app/veldramart-uploader

clean:
	rm -rf $(BUILD)
