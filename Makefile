# The two commands: `make run` starts Wux, `make test` builds and runs every test.
PRESET ?= default
BUILD := build/$(PRESET)
JOBS ?= $(shell nproc)

.PHONY: all setup configure build app run test asan fuzz bench clean

all: build

setup:
	@scripts/setup

# Configured once; after that the build itself configures again when one of CMake's inputs
# changed. A changed preset file configures again here.
configure: setup $(BUILD)/build.ninja

$(BUILD)/build.ninja: CMakePresets.json | setup
	@cmake --preset $(PRESET) >/dev/null && touch $@

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# The executable, the modules it loads and the extraction helper: no test or benchmark.
app: configure
	@cmake --build $(BUILD) -j $(JOBS) --target wux_app

# Opens the main window on a desktop; without a display it runs headless.
run: app
	@if [ -n "$$DISPLAY$$WAYLAND_DISPLAY" ]; then exec $(BUILD)/wux $(ARGS); else exec $(BUILD)/wux --headless $(ARGS); fi

# The test preset of the build's name shows a failing test's output; the jobs are the machine's.
test: build
	@ctest --preset $(PRESET) -j $(JOBS)

asan:
	@$(MAKE) test PRESET=asan

fuzz: setup
	@scripts/setup --fuzz
	@cmake --preset fuzz >/dev/null && cmake --build build/fuzz -j $(JOBS)

bench: build
	@scripts/setup --bench 2>/dev/null || true
	@for b in $(BUILD)/bench/*; do [ -x "$$b" ] && "$$b"; done

clean:
	@rm -rf build
