#!/usr/bin/env bash
# Builds the sanitizer tree and runs every test through ctest.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps.sh --tests
cmake -S . -B build-test -DCMAKE_BUILD_TYPE=Debug -DPKTVEIL_SANITIZE=ON >/dev/null
cmake --build build-test -j"$(nproc)"
# The optimised build of ./run.sh warns differently (-Werror): it must build too.
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DPKTVEIL_TESTS=OFF >/dev/null
cmake --build build --target pktveil -j"$(nproc)" >/dev/null
cd build-test
ctest --output-on-failure -j"$(nproc)" "$@"
