#!/usr/bin/env bash
# Set-up, release build, then a local demonstration: zol-miner mines against
# the bundled test pool (zol-testpool) until you press Ctrl+C.
set -euo pipefail
cd "$(dirname "$0")/.."

port=${ZOL_DEMO_PORT:-43333}
wallet=4P8YJZahNbh9qFv5cH6bK3Gncr7iaetqTsXdAVNqK5a4mdDHnWRkAdVQy6tTcGbFiGCM6UYY8jXkn5AjPJm4H6YvLW3qT9x

bash scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j "$(nproc)" --target zol-miner zol-testpool

echo "Local demonstration: mining against the bundled test pool on 127.0.0.1:${port}." \
  "For real mining run build/release/bin/zol-miner -u <node URL or stratum+tcp://pool:port> -w <wallet>."

build/release/bin/zol-testpool --port "$port" >build/release/zol-testpool.log 2>&1 &
pool_pid=$!
trap 'kill "$pool_pid" 2>/dev/null || true; wait "$pool_pid" 2>/dev/null || true' EXIT

# Wait until the pool listens (at most 10 seconds).
for _ in $(seq 100); do
  if (exec 3<>/dev/tcp/127.0.0.1/"$port") 2>/dev/null; then break; fi
  if ! kill -0 "$pool_pid" 2>/dev/null; then
    echo "zol-testpool did not start:" >&2
    cat build/release/zol-testpool.log >&2
    exit 1
  fi
  sleep 0.1
done

status=0
build/release/bin/zol-miner -u "stratum+tcp://127.0.0.1:${port}" -w "$wallet" -t "${ZOL_DEMO_THREADS:-0}" || status=$?
exit "$status"
