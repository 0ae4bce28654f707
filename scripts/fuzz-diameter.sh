#!/usr/bin/env bash
# Builds the libFuzzer target over the Diameter AVP walker, the RADIUS pass and the QoS restoration with
# clang, ASan and UBSan (build-fuzz/, shared with scripts/fuzz-sip.sh) and runs it for a fixed time from
# seeds taken from the Diameter fixture and the shared captures when present.
# Usage: scripts/fuzz-diameter.sh [seconds] (default 120). Exit status 0 when the time ran out without a
# crash, a sanitizer report or a broken invariant; a crash leaves its input in build-fuzz/ and fails.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/fuzz-build.sh pktveil_diameter_fuzzer

captures=(tests/fixtures/diameter.pcap)
for name in diameter-credit-control-tcp-msisdn.pcap diameter-s6a-air-resync-sctp.pcap \
            diameter-gx-gy-s6a-sctp-fragmented.pcapng radius-accounting-vendor-attributes.pcap \
            radius-eap-access-request-challenge.pcap; do
  [ -f "../shared/captures/$name" ] && captures+=("../shared/captures/$name")
done
/usr/bin/python3 tests/payload/fuzz/diameter_seeds.py build-fuzz/diameter-seeds "${captures[@]}"
mkdir -p build-fuzz/diameter-corpus
cd build-fuzz
# New inputs go to the corpus; the seeds stay as they are.
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ./tests/pktveil_diameter_fuzzer -max_total_time="${1:-120}" -max_len=8192 -timeout=20 -rss_limit_mb=2048 \
  -print_final_stats=1 diameter-corpus diameter-seeds
