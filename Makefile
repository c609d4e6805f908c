# Top-level entry points. `make test` is what CI runs.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
# Tests run at once: most of them wait on a line or a process, not on a processor.
CTEST_JOBS ?= $(JOBS)
BUILD ?= build
# Debug information of the two test trees: lines (file and line in every stack, a third less
# of g++'s compile time) or full (for a debugger: make DEBUG_INFO=full build).
DEBUG_INFO ?= lines
SAN_BUILD ?= build-asan
STATION_LISTEN ?= 127.0.0.1:8470
# Debian packages the build needs.
PACKAGES := cmake make g++ clang clang-format clang-tidy libclang-rt-14-dev \
            libgtest-dev libgmock-dev libbenchmark-dev libcli11-dev dpkg-dev pkgconf file
# The sale module's property tests.
PACKAGES += librapidcheck-dev
# The dashboard's browser tests: node runs puppeteer-core, which drives Debian's chromium.
PACKAGES += nodejs chromium
# The station service: its configuration, journal, JSON and HTTP server.
PACKAGES += libtomlplusplus-dev libsqlite3-dev sqlite3 nlohmann-json3-dev libcpp-httplib-dev
# The back office: libpq for the sender, a PostgreSQL server for its tests and benchmark.
PACKAGES += libpq-dev postgresql
# Readiness and the watchdog for systemd (sd_notify).
PACKAGES += libsystemd-dev
# The packages' check (lintian) and the answers checked against the API document's schemas.
PACKAGES += lintian python3-jsonschema
# The station's HTTP front: Asio and Beast, header-only.
PACKAGES += libboost1.81-dev
# The HTTP benchmark's baseline only (make bench): nginx, installed without starting its
# service (the benchmark starts its own on a loopback port).
BENCH_PACKAGES := nginx-light

# The browser tests' npm packages, installed from the lock file when missing or changed.
WEB_TESTS := tests/web
# The API document's validator (npm), installed from its lock file likewise.
API_TESTS := tests/api

.PHONY: web-deps api-deps
.PHONY: all deps configure build format-check test test-main ctest-main test-sanitize build-sanitize \
        ctest-sanitize test-tsan fuzz-smoke lint-only demo station bench fuzz soak package format lint clean

all: build

deps:
	@missing=""; for p in $(PACKAGES); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "install ok installed" || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "Installing missing packages:$$missing"; \
	  if [ "$$(id -u)" = 0 ]; then SUDO=""; else SUDO="sudo"; fi; \
	  $$SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -qq $$missing; \
	fi

configure: deps
	cmake -S . -B $(BUILD) -DCMAKE_CXX_COMPILER=g++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DTRIVEX_DEBUG_INFO=$(DEBUG_INFO)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test-main: build web-deps api-deps ctest-main

ctest-main: web-deps api-deps
	ctest --test-dir $(BUILD) --output-on-failure -j $(CTEST_JOBS)

# The same suite built by clang with AddressSanitizer and UndefinedBehaviorSanitizer.
test-sanitize: build-sanitize ctest-sanitize

build-sanitize: deps
	cmake -S . -B $(SAN_BUILD) -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug \
	  -DTRIVEX_SANITIZE=address,undefined -DTRIVEX_DEBUG_INFO=$(DEBUG_INFO) -DTRIVEX_UNITY_TESTS=ON
	cmake --build $(SAN_BUILD) -j $(JOBS)

ctest-sanitize: web-deps api-deps
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir $(SAN_BUILD) --output-on-failure -j $(CTEST_JOBS)

# 32 threads on the channels of one driver, and two drivers, under ThreadSanitizer; a short
# soak under it too.
test-tsan: deps
	bash tests/reliability/run_tsan.sh

# puppeteer-core from tests/web/package-lock.json; never a browser of its own (the tests use
# /usr/bin/chromium). npm comes with Debian's nodejs or as its own package.
web-deps: deps $(WEB_TESTS)/node_modules/.package-lock.json

$(WEB_TESTS)/node_modules/.package-lock.json: $(WEB_TESTS)/package.json $(WEB_TESTS)/package-lock.json
	@command -v npm >/dev/null || { \
	  if [ "$$(id -u)" = 0 ]; then SUDO=""; else SUDO="sudo"; fi; \
	  $$SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -qq npm; }
	cd $(WEB_TESTS) && PUPPETEER_SKIP_DOWNLOAD=1 npm ci --no-audit --no-fund
	touch $@

api-deps: deps $(API_TESTS)/node_modules/.package-lock.json

$(API_TESTS)/node_modules/.package-lock.json: $(API_TESTS)/package.json $(API_TESTS)/package-lock.json
	@command -v npm >/dev/null || { \
	  if [ "$$(id -u)" = 0 ]; then SUDO=""; else SUDO="sudo"; fi; \
	  $$SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -qq npm; }
	cd $(API_TESTS) && npm ci --no-audit --no-fund
	touch $@

# Each fuzz target for a few seconds from its seed corpus.
# FUZZ_BUILD: a clang build tree to build and run them in (fuzz/run.sh's default build-fuzz).
fuzz-smoke: deps
	FUZZ_SECONDS=5 $(if $(FUZZ_BUILD),FUZZ_BUILD=$(FUZZ_BUILD)) bash fuzz/run.sh

# Every C++ file as clang-format writes it.
format-check: deps
	git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run -Werror

# Each phase says as it ends how long it took (wall and processor time), and the last lines
# are the table of all of them; CONTRIBUTING.md has the figures of a 2-core machine.
# The test runs wait on lines and processes most of the time, so each runs beside the next
# work that needs the processors, which runs at a lower priority and takes only what the
# tests leave: the g++ suite beside the sanitizer build, the sanitizer suite beside TSan
# (which runs its tests one at a time) and lint (lower still), then the fuzz smoke run. Lint reads the sanitizer build's compile database for the
# fuzz targets (no configure of its own), and the fuzz smoke run uses the fuzz targets that
# build made.
PHASES := $(BUILD)/phase-times.tsv
phase = @tools/phase.sh $(PHASES) $(1) $(MAKE) --no-print-directory $(2) || \
	  { tools/phase.sh --summary $(PHASES); exit 1; }
# $(call beside,NAME,TARGET,WORK): the phase NAME (make TARGET) with its output in a file,
# and meanwhile the shell commands WORK at nice 10; fails when either fails.
beside = @tools/phase.sh --output $(BUILD)/phase-$(1).log $(PHASES) $(1) \
	  $(MAKE) --no-print-directory $(2) & tests=$$!; \
	nice -n 10 bash -c '$(3)'; work=$$?; wait $$tests; tested=$$?; \
	[ $$work -eq 0 ] && [ $$tested -eq 0 ] || { tools/phase.sh --summary $(PHASES); exit 1; }
in_phase = tools/phase.sh $(PHASES) $(1) $(MAKE) --no-print-directory $(2)
# $(call in_phase_beside,NAME,TARGET,WORK): the same inside WORK's shell: the phase NAME with
# its output in a file, and meanwhile WORK at nice 5 more; fails when either fails.
in_phase_beside = tools/phase.sh --output $(BUILD)/phase-$(1).log $(PHASES) $(1) \
	  $(MAKE) --no-print-directory $(2) & side=$$!; nice -n 5 bash -c "$(3)"; work=$$?; \
	wait $$side; side=$$?; [ $$work -eq 0 ] && [ $$side -eq 0 ]
test:
	@tools/phase.sh --reset $(PHASES)
	$(call phase,format,format-check)
	$(call phase,build,build web-deps api-deps)
	$(call beside,ctest,ctest-main,$(call in_phase,sanitizer-build,build-sanitize))
	$(call beside,sanitizer-ctest,ctest-sanitize,\
	  $(call in_phase_beside,tsan,test-tsan,$(call in_phase,lint,lint-only)) && \
	  $(call in_phase,fuzz-smoke,fuzz-smoke FUZZ_BUILD=$(abspath $(SAN_BUILD))))
	@tools/phase.sh --summary $(PHASES)

# Builds TARGETS quietly with its progress on one line; on a failure, the build's log.
define quiet_build
	@set -o pipefail; log=$(BUILD)/$(1)-build.log; \
	cmake -S . -B $(BUILD) -DCMAKE_CXX_COMPILER=g++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DTRIVEX_DEBUG_INFO=$(DEBUG_INFO) >$$log 2>&1 || \
	  { cat $$log; exit 1; }; \
	cmake --build $(BUILD) -j $(JOBS) --target $(2) -- --no-print-directory 2>&1 | tee -a $$log | \
	  sed -un 's/^\[ *\([0-9]*\)%\].*/\1/p' | \
	  while read -r done; do printf '\rbuilding %s: %3s%%' "$(2)" "$$done"; done || \
	  { echo; cat $$log; exit 1; }; \
	printf '\rbuilding %s: done\n' "$(2)"
endef

# A whole sale of each kind against the built-in simulator.
# Builds only the program and the library it loads, its progress on one line, then runs the demo.
demo: deps
	$(call quiet_build,demo,trivex Trivex)
	@$(BUILD)/cli/trivex demo

# A simulated station in the foreground: trivexd --simulate with its journal and token in
# $(BUILD)/station/; prints the URL and the API token. Simulator commands on standard input.
station: deps
	$(call quiet_build,station,trivexd Trivex)
	@install -d -m 700 $(BUILD)/station
	@test -s $(BUILD)/station/token || \
	  (umask 077; head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n' > $(BUILD)/station/token)
	@echo "API token (from $(BUILD)/station/token): $$(cat $(BUILD)/station/token)"
	@echo "Simulator commands here, after the line's channel: '1 lift 1 2', '1 status', 'help'; Ctrl-C stops."
	@$(BUILD)/trivexd/trivexd --simulate --listen $(STATION_LISTEN) --database $(BUILD)/station/journal.db \
	  --token-file $(BUILD)/station/token $$(test -f web/index.html && echo --web-root web)

# Each fuzz target for FUZZ_SECONDS (default 60).
fuzz: deps
	FUZZ_SECONDS=$${FUZZ_SECONDS:-60} bash fuzz/run.sh

# The long fault soak: SOAK_SECONDS (default 300), SOAK_FAULT_PERMILLE, SOAK_DISCONNECT_PERMILLE.
soak: build
	SOAK_BUILD=$(BUILD) bash tests/reliability/run_soak.sh

# Speed, allocations, pacing and scale, each figure beside its limit.
bench: deps
	@command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || { \
	  if [ "$$(id -u)" = 0 ]; then SUDO=""; else SUDO="sudo"; fi; \
	  printf '#!/bin/sh\nexit 101\n' > /tmp/trivex-policy-rc.d; chmod +x /tmp/trivex-policy-rc.d; \
	  $$SUDO apt-get update -qq && \
	  $$SUDO env DEBIAN_FRONTEND=noninteractive RUNLEVEL=1 POLICYRCD=/tmp/trivex-policy-rc.d \
	    apt-get install -y -qq $(BENCH_PACKAGES); }
	cmake -S . -B build-bench -DCMAKE_CXX_COMPILER=g++ -DCMAKE_BUILD_TYPE=Release
	cmake --build build-bench -j $(JOBS)
	bench/run.sh build-bench

# The Debian packages (libtrivex1, libtrivex-dev, trivex, trivexd, trivex-central), in
# $(BUILD)/package/.
package: build
	cmake --build $(BUILD) --target package

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

# clang-tidy over every tracked .cpp, $(JOBS) at a time: the g++ build's compile database,
# and the clang build's for the fuzz targets (only clang builds them).
# tests/, bench/ and fuzz/ have a .clang-tidy of their own (no static analyzer there).
lint: configure format-check
	cmake -S . -B $(SAN_BUILD) -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug \
	  -DTRIVEX_SANITIZE=address,undefined -DTRIVEX_DEBUG_INFO=$(DEBUG_INFO) -DTRIVEX_UNITY_TESTS=ON \
	  >/dev/null
	tools/lint.sh $(BUILD) $(SAN_BUILD) $(JOBS)

# The same over the two trees as `make test` left them configured, the static analyzer with
# its shallow limits (every checker, a quarter of its time): `make lint` goes to full depth.
LINT_ANALYZER ?= shallow
lint-only:
	TRIVEX_LINT_ANALYZER=$(LINT_ANALYZER) tools/lint.sh $(BUILD) $(SAN_BUILD) $(JOBS)

clean:
	rm -rf $(BUILD) $(SAN_BUILD) build-*
