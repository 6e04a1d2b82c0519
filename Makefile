# Lorvex: build, run and test. `make test` runs every suite; `make run` starts the messenger.
SHELL := /bin/bash
BUILD ?= build/native
# The Windows cross build (mingw-w64), its tests run under wine.
WIN_BUILD ?= build/windows
JOBS ?= $(shell nproc)
NETNS := scripts/netns-run.sh
NODE_TEST := node --test --test-reporter=spec

# Unit suites (no browser): the page's modules in a vm context, the dev server's rules.
JS_UNIT := $(shell find tests/ui tests/tools -name '*.test.js' 2>/dev/null | sort)
# Browser suites: Chromium, WebRTC, inside the private network namespace. The hostile-member suite
# checks that the page keeps answering within a second under a flood: it runs alone, after the others.
JS_BROWSER_ALONE := $(shell find tests/browser -name 'hostile-*.test.js' 2>/dev/null | sort)
JS_BROWSER := $(filter-out $(JS_BROWSER_ALONE),$(shell find tests/browser -name '*.test.js' 2>/dev/null | sort))
# Suites that drive the built program.
JS_HOST := $(shell find tests/host -name '*.test.js' 2>/dev/null | sort)

.PHONY: all install build build-windows test test-native test-windows test-js test-browser test-host test-fuzz run \
	dev-server serve-ui bench clean

all: build

install:
	bash scripts/install.sh

build: install
	cmake -S native -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

# The native build's page-table generator feeds the cross build.
build-windows: build
	cmake -S native -B $(WIN_BUILD) -DCMAKE_TOOLCHAIN_FILE=$(abspath native/cmake/mingw-w64-x86_64.cmake) \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLORVEX_PAGEGEN=$(abspath $(BUILD))/lorvex_pagegen >/dev/null
	cmake --build $(WIN_BUILD) -j $(JOBS)

test: build
	@status=0; \
	$(MAKE) --no-print-directory test-native || status=1; \
	$(MAKE) --no-print-directory test-windows || status=1; \
	$(MAKE) --no-print-directory test-js || status=1; \
	$(MAKE) --no-print-directory test-browser || status=1; \
	$(MAKE) --no-print-directory test-host || status=1; \
	$(MAKE) --no-print-directory test-fuzz || status=1; \
	if [ $$status -ne 0 ]; then echo "make test: FAILED"; else echo "make test: all suites passed"; fi; \
	exit $$status

test-native:
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-windows: build-windows
	ctest --test-dir $(WIN_BUILD) --output-on-failure -j $(JOBS)

test-js:
	@if [ -n "$(JS_UNIT)" ]; then $(NODE_TEST) $(JS_UNIT); else echo "no JS unit suites"; fi

test-browser:
	@if [ -n "$(JS_BROWSER)" ]; then $(NETNS) $(NODE_TEST) --test-concurrency=3 $(JS_BROWSER); else echo "no browser suites"; fi
	@if [ -n "$(JS_BROWSER_ALONE)" ]; then $(NETNS) $(NODE_TEST) --test-concurrency=1 $(JS_BROWSER_ALONE); fi

test-host:
	@if [ -n "$(JS_HOST)" ]; then LORVEX_BIN=$(abspath $(BUILD))/src/host/lorvex $(NETNS) $(NODE_TEST) --test-concurrency=1 $(JS_HOST); else echo "no host suites"; fi

test-fuzz:
	@if [ -f native/fuzz/CMakeLists.txt ]; then bash native/fuzz/smoke.sh; else echo "no fuzz targets"; fi

run: build
	bash scripts/run.sh

dev-server: install
	node tools/dev-server/server.js --port 3000

# Browser-only mode: the page from ui/ on http://localhost:8080/ (start `make dev-server` beside it).
serve-ui: install
	node scripts/serve-ui.js --port 8080

bench: build
	@for b in bench/*.sh; do [ -f "$$b" ] || continue; echo "== $$b"; bash "$$b" || exit 1; done

clean:
	rm -rf build
