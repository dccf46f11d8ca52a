# make run  — install what is missing, build, and start the runtime
# make test — install what is missing, build, and run every test
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all setup configure build run test clean

all: build

setup:
	@bash tools/setup.sh

configure: setup
	@if [ ! -f $(BUILD)/build.ninja ]; then cmake -S . -B $(BUILD) -G Ninja; fi

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	@bash tools/run.sh $(BUILD)

# Window tests need a display: without one, the whole run goes under a virtual X server.
test: build
	@cd $(BUILD) && if [ -z "$$DISPLAY" ] && command -v xvfb-run >/dev/null; then \
	  xvfb-run -a -s "-screen 0 1920x1080x24" ctest --output-on-failure -j $(JOBS) --timeout 600 $(CTEST_ARGS); \
	else \
	  ctest --output-on-failure -j $(JOBS) --timeout 600 $(CTEST_ARGS); \
	fi

clean:
	rm -rf $(BUILD)
