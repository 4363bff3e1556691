#!/usr/bin/env bash
# Sets up, builds and starts the quatrain viewer.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset release
cmake --build --preset release --target quatrains
exec build/release/src/app/quatrains "$@"
