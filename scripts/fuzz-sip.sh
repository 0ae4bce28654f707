#!/usr/bin/env bash
# Builds the libFuzzer target over the SIP message rewriter with clang, ASan and UBSan (build-fuzz/),
# and runs it for a fixed time. Usage: scripts/fuzz-sip.sh [seconds] (default 120). Exit status 0 when
# the time ran out without a crash; a crash leaves its input in build-fuzz/ and fails.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/fuzz-build.sh pktveil_sip_fuzzer
mkdir -p build-fuzz/sip-corpus
cd build-fuzz
./tests/pktveil_sip_fuzzer -max_total_time="${1:-120}" -max_len=16384 -timeout=20 \
  sip-corpus ../tests/payload/fuzz/seeds
