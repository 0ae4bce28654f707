#!/usr/bin/env bash
# Builds one libFuzzer target with clang, ASan and UBSan in build-fuzz/ (shared by the fuzz scripts).
# Usage: scripts/fuzz-build.sh <target>
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh --fuzz
cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DPKTVEIL_SANITIZE=ON -DPKTVEIL_FUZZ=ON >/dev/null
cmake --build build-fuzz -j"$(nproc)" --target "$1"
