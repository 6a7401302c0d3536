# zuv: `make run` starts the gateway, `make test` runs every test.
# Both install what is missing first (scripts/install-deps).

export CC  := clang-19
export CXX := clang++-19
JOBS       ?= $(shell nproc)
REVISION   := $(shell git rev-parse --short HEAD 2>/dev/null || echo unknown)
WERROR     ?= $(if $(CI),ON,OFF)

CMAKE_COMMON = -G Ninja -DZUV_REVISION=$(REVISION) -DZUV_WERROR=$(WERROR)

.PHONY: deps build test test-build test-run test-tsan tsan-build tsan-run run fuzz clean

deps:
	@scripts/install-deps $(DEPS)

build: deps
	cmake -S . -B build/release $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG"
	cmake --build build/release -j $(JOBS)

# The gateway from the release tree, in a folder of its own (RUN_DIR, default run/) that the
# first run fills with zuv init's starter files: .env with a new master key and bootstrap
# token, config.yaml, tenant.yaml. ZUV_HOSTNAME (default: init's guess, this computer's LAN
# address) names the host that phones and PBXs reach. Ctrl-C stops it.
RUN_DIR ?= run
run: build
	@mkdir -p $(RUN_DIR)
	@cd $(RUN_DIR) && if [ ! -f .env ]; then \
	  $(CURDIR)/build/release/cmd/zuv/zuv init $${ZUV_HOSTNAME:+--hostname "$$ZUV_HOSTNAME"} || exit 1; fi
	cd $(RUN_DIR) && exec $(CURDIR)/build/release/cmd/zuv/zuv serve

# The sanitizer trees precompile the headers most files parse (cmake/zuv.cmake), unless ccache
# serves them: a precompiled header is part of the hash of every file built with it and differs
# from tree to tree, so no tree would reuse another's objects. DEPS=--build installs only what
# building needs.
CCACHE_USED := $(if $(CCACHE_DISABLE),,$(shell command -v ccache))
PCH  ?= $(if $(CCACHE_USED),OFF,ON)
DEPS ?=
TEST_ENV = ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
TSAN_ENV = TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

test: test-build
	@$(MAKE) --no-print-directory test-run

test-build: deps
	@cmake -S . -B build/test $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DZUV_SANITIZE=address -DZUV_TU_LIMIT=60 -DZUV_PCH=$(PCH) >/dev/null
	@start=$$(date +%s); cmake --build build/test -j $(JOBS) || exit 1; \
	  echo "build time: $$(( $$(date +%s) - start ))s"

test-run:
	@start=$$(date +%s); rc=0; \
	  $(TEST_ENV) ctest --test-dir build/test --output-on-failure -j $(JOBS) --timeout 300 || rc=$$?; \
	  echo "test time: $$(( $$(date +%s) - start ))s"; exit $$rc

test-tsan: tsan-build
	@$(MAKE) --no-print-directory tsan-run

tsan-build: deps
	@cmake -S . -B build/tsan $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DZUV_SANITIZE=thread -DZUV_TSAN_ONLY=ON -DZUV_PCH=$(PCH) >/dev/null
	@start=$$(date +%s); cmake --build build/tsan -j $(JOBS) || exit 1; \
	  echo "build time: $$(( $$(date +%s) - start ))s"

tsan-run:
	@start=$$(date +%s); rc=0; \
	  $(TSAN_ENV) ctest --test-dir build/tsan -L tsan --output-on-failure -j $(JOBS) --timeout 300 || rc=$$?; \
	  echo "test time: $$(( $$(date +%s) - start ))s"; exit $$rc

fuzz: deps
	cmake -S . -B build/fuzz $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DZUV_SANITIZE=fuzzer
	cmake --build build/fuzz -j $(JOBS)

clean:
	rm -rf build
