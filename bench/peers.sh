#!/usr/bin/env bash
# Grumvale side by side with well-known proxies: builds the proxy and runs the shared bench-peers
# harness (../shared/bench-peers/run.sh beside the project) with Grumvale as three rows:
#   grumvale-page   "/main.php" through the page road, with the shipped default scripts and a
#                   logged-in session (the harness upstream's "/api.php" answers a logged-in status)
#   grumvale-relay  "/favicon.ico", passed through to the game server (the chat relay road)
#   grumvale-test   "/grumvale-test", answered by the proxy itself
# Each row runs the proxy in the foreground in its own prepared working folder (a copy of scripts/,
# its own data directory) under $BUILD_DIR/bench-peers; the data-file sources point at a refused
# loopback port, so nothing reaches the network.
# Environment: BUILD_DIR (default build), JOBS (default 2), RESULTS_DIR (default bench/results),
# and every knob of the harness (DURATION, WARMUP, SKIP_PEERS, KEEP_WORK, ...).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
BUILD_DIR="${BUILD_DIR:-build}"
JOBS="${JOBS:-2}"
HARNESS="$ROOT/../shared/bench-peers/run.sh"
[[ -f "$HARNESS" ]] || { echo "bench-peers harness not found at $HARNESS" >&2; exit 2; }

cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD_DIR" -j "$JOBS" --target grumvale
BINARY="$(cd "$BUILD_DIR" && pwd)/grumvale"

# One fresh working folder per row: three proxies run at once and must not share databases.
PREPARED="$(cd "$BUILD_DIR" && pwd)/bench-peers"
rm -rf "$PREPARED"
for row in page relay test; do
  mkdir -p "$PREPARED/$row/data"
  cp -r scripts "$PREPARED/$row/scripts"
done

# The proxy's environment, given to every row; $EXTRA_PROXY_PORT and $UPSTREAM_URL are expanded by the
# harness when it starts the row.
DEAD="http://127.0.0.1:1"
proxy_cmd() {  # row
  printf '%s' "env -C $PREPARED/$1 -u GRUMVALE_USE_PROXY_SERVER -u GRUMVALE_TEST_SHUTDOWN_KEY_FILE GRUMVALE_PORT=\$EXTRA_PROXY_PORT GRUMVALE_SERVER=\$UPSTREAM_URL/ \
GRUMVALE_DIRECTORY=$PREPARED/$1/data GRUMVALE_LAUNCH_BROWSER=0 GRUMVALE_LISTEN_ADDRESS=127.0.0.1 \
GRUMVALE_DATAFILE_CLIENT_BASE=$DEAD/ GRUMVALE_DATAFILE_USERSCRIPT_BASE=$DEAD/ \
GRUMVALE_DATAFILE_COMMUNITY_BASE=$DEAD/ GRUMVALE_DATAFILE_CLIENT_MAIN=$DEAD/Client.java \
GRUMVALE_DATAFILE_FAXBOT=$DEAD/faxbot.xml GRUMVALE_LOG_UPLOAD_URL=$DEAD $BINARY"
}

export RESULTS_DIR="${RESULTS_DIR:-$ROOT/bench/results}"
export REQUEST_HEADER="${REQUEST_HEADER:-Cookie: PHPSESSID=benchpeers0123456789abcdef}"
export EXTRA_COUNT=3
export EXTRA_1_NAME=grumvale-page EXTRA_1_PATH=/main.php EXTRA_1_READY_PATH=/grumvale-test EXTRA_1_KIND=fwd
export EXTRA_2_NAME=grumvale-relay EXTRA_2_PATH=/favicon.ico EXTRA_2_READY_PATH=/grumvale-test EXTRA_2_KIND=fwd
export EXTRA_3_NAME=grumvale-test EXTRA_3_PATH=/grumvale-test EXTRA_3_EXPECT=200:18 EXTRA_3_KIND=local
EXTRA_1_CMD="$(proxy_cmd page)"
EXTRA_2_CMD="$(proxy_cmd relay)"
EXTRA_3_CMD="$(proxy_cmd test)"
export EXTRA_1_CMD EXTRA_2_CMD EXTRA_3_CMD

echo "machine load before the run: $(uptime)" >&2
bash "$HARNESS"
echo "machine load after the run: $(uptime)" >&2
