# Set-up and everyday commands. `make run` and `make test` install what is missing, build and go.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
BUILD_DIR ?= build
SANITIZE_DIR ?= build-sanitize
TSAN_DIR ?= build-tsan
FUZZ_DIR ?= build-fuzz
FUZZ_SECONDS ?= 60
# Long seeds (a 250,000-chunk body) still replay whole in ctest; fuzzing explores shorter inputs faster.
FUZZ_MAX_LEN ?= 65536

PACKAGES := g++ cmake make pkg-config python3 ca-certificates openssl tzdata \
  liblua5.1-0-dev libsqlite3-dev zlib1g-dev libbz2-dev libssl-dev \
  nlohmann-json3-dev libpugixml-dev liburiparser-dev \
  libgtest-dev libgmock-dev libbenchmark-dev
FUZZ_PACKAGES := clang libclang-rt-14-dev

SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

.PHONY: deps fuzz-deps configure build run test test-sanitize test-tsan bench fuzz clean

deps:
	@missing=$$(for p in $(PACKAGES); do dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q 'ok installed' || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	  echo "Installing:" $$missing; \
	  $(SUDO) apt-get update && DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y $$missing; \
	fi

fuzz-deps:
	@missing=$$(for p in $(FUZZ_PACKAGES); do dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q 'ok installed' || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	  $(SUDO) apt-get update && DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y $$missing; \
	fi

configure: deps
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

# Only the proxy itself: no tests or benchmarks to wait for.
run: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target grumvale
	./$(BUILD_DIR)/grumvale

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

test-sanitize: deps
	cmake -S . -B $(SANITIZE_DIR) -DCMAKE_BUILD_TYPE=Debug -DGRUMVALE_SANITIZE=ON -DGRUMVALE_BENCH=OFF
	cmake --build $(SANITIZE_DIR) -j $(JOBS) --target grumvale_tests
	cd $(SANITIZE_DIR) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS) -L unit

# ThreadSanitizer cannot share a build with the address sanitizer: its own folder. Any report fails the
# test that made it (exit code 66); the suppressions cover only races inside libraries we cannot fix.
test-tsan: deps
	cmake -S . -B $(TSAN_DIR) -DCMAKE_BUILD_TYPE=Debug -DGRUMVALE_TSAN=ON -DGRUMVALE_BENCH=OFF
	cmake --build $(TSAN_DIR) -j $(JOBS) --target grumvale_tests
	cd $(TSAN_DIR) && TSAN_OPTIONS="suppressions=$(CURDIR)/tests/tsan.supp second_deadlock_stack=1" \
	  ctest --output-on-failure -j $(JOBS) -L unit

bench: build
	./$(BUILD_DIR)/grumvale_bench

fuzz: deps fuzz-deps
	CXX=clang++ CC=clang cmake -S . -B $(FUZZ_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGRUMVALE_FUZZ=ON -DGRUMVALE_BENCH=OFF
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target fuzz_targets
	@for t in $(FUZZ_DIR)/fuzz_*; do \
	  [ -x "$$t" ] || continue; name=$$(basename $$t); \
	  mkdir -p $(FUZZ_DIR)/corpus-$$name; \
	  echo "== $$name ($(FUZZ_SECONDS) s)"; \
	  $$t -max_total_time=$(FUZZ_SECONDS) -max_len=$(FUZZ_MAX_LEN) -timeout=5 $(FUZZ_DIR)/corpus-$$name tests/fuzz/seeds/$${name#fuzz_} || exit 1; \
	done

clean:
	rm -rf $(BUILD_DIR) $(SANITIZE_DIR) $(TSAN_DIR) $(FUZZ_DIR)
