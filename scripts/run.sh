#!/usr/bin/env bash
# Set-up, release build, then zol-miner on the bundled local default.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j "$(nproc)" --target zol-miner
exec build/release/bin/zol-miner --help
