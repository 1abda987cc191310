# Set-up and everyday commands. `make run` and `make test` install what is missing, build and go.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
BUILD_DIR ?= build
SANITIZE_DIR ?= build-sanitize
TSAN_DIR ?= build-tsan
FUZZ_DIR ?= build-fuzz
FUZZ_SECONDS ?= 60
# Length of the endurance run (`make soak`); a short one (60) checks the run itself.
SOAK_SECONDS ?= 600
# Long seeds (a 250,000-chunk body) still replay whole in ctest; fuzzing explores shorter inputs faster.
FUZZ_MAX_LEN ?= 65536

PACKAGES := g++ cmake make pkg-config python3 ca-certificates openssl tzdata \
  liblua5.1-0-dev libsqlite3-dev zlib1g-dev libbz2-dev libssl-dev \
  nlohmann-json3-dev libpugixml-dev liburiparser-dev \
  libgtest-dev libgmock-dev libbenchmark-dev
FUZZ_PACKAGES := clang libclang-rt-14-dev
# The end-to-end tests drive a real headless browser through its WebDriver, and run the proxy in a
# git checkout of their own.
TEST_PACKAGES := chromium chromium-driver git
# What the side-by-side comparison with other proxies runs (bench/peers.sh).
BENCH_PACKAGES := nginx libnginx-mod-http-lua tinyproxy mitmproxy wrk curl gcc

SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

# Installs those of the given Debian packages that are missing.
define install_missing
	@missing=$$(for p in $(1); do dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q 'ok installed' || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	  echo "Installing:" $$missing; \
	  $(SUDO) apt-get update && DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y $$missing; \
	fi
endef

.PHONY: deps fuzz-deps test-deps bench-deps configure build run test test-sanitize test-tsan bench bench-peers bench-rss soak fuzz clean

deps:
	$(call install_missing,$(PACKAGES))

fuzz-deps:
	$(call install_missing,$(FUZZ_PACKAGES))

test-deps:
	$(call install_missing,$(TEST_PACKAGES))

bench-deps:
	$(call install_missing,$(BENCH_PACKAGES))

configure: deps
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

# Only the proxy itself: no tests or benchmarks to wait for.
run: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target grumvale
	./$(BUILD_DIR)/grumvale

test: build test-deps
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

# The endurance run: eight sessions against the fake game, one SIGKILL halfway; stops by itself.
soak: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target grumvale
	GRUMVALE_BINARY=$(BUILD_DIR)/grumvale SOAK_SECONDS=$(SOAK_SECONDS) python3 bench/soak.py

# Memory over a day of play: 100,000 page loads through the proxy; RSS after 100,000 pages must stay
# within 5% of RSS after 10,000 (bench/rss_growth.py; about half an hour).
bench-rss: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target grumvale
	GRUMVALE_BINARY=$(BUILD_DIR)/grumvale python3 bench/rss_growth.py

# Grumvale beside nginx, tinyproxy and mitmproxy on this machine (about 4 minutes); tables in bench/results/.
bench-peers: deps bench-deps
	BUILD_DIR=$(BUILD_DIR) bash bench/peers.sh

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
