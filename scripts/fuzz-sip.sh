#!/usr/bin/env bash
# Builds the libFuzzer target over the SIP message rewriter with clang, ASan and UBSan (build-fuzz/),
# and runs it for a fixed time. Usage: scripts/fuzz-sip.sh [seconds] (default 120). Exit status 0 when
# the time ran out without a crash; a crash leaves its input in build-fuzz/ and fails.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh --fuzz
cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DPKTVEIL_SANITIZE=ON -DPKTVEIL_FUZZ=ON >/dev/null
cmake --build build-fuzz -j"$(nproc)" --target pktveil_sip_fuzzer
mkdir -p build-fuzz/sip-corpus
cd build-fuzz
./tests/pktveil_sip_fuzzer -max_total_time="${1:-120}" -max_len=16384 -timeout=20 \
  sip-corpus ../tests/payload/fuzz/seeds
