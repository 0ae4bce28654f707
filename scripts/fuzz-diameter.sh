#!/usr/bin/env bash
# Builds the Diameter/RADIUS libFuzzer target with clang under ASan and UBSan (build-fuzz/) and runs it
# for a fixed time from seeds taken from the Diameter fixture (and the shared captures when present).
# Exit status 0: no crash, no sanitizer report, no broken invariant in that time.
#     scripts/fuzz-diameter.sh [seconds, default 120]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-120}"
./scripts/install-deps.sh --fuzz
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DPKTVEIL_FUZZ=ON -DPKTVEIL_TESTS=OFF "${launcher[@]}" >/dev/null
cmake --build build-fuzz --target fuzz_diameter_avp -j"$(nproc)"

seeds=build-fuzz/diameter-seeds
corpus=build-fuzz/diameter-corpus
mkdir -p "$corpus"
captures=(tests/fixtures/diameter.pcap)
for name in diameter-credit-control-tcp-msisdn.pcap diameter-s6a-air-resync-sctp.pcap \
            diameter-gx-gy-s6a-sctp-fragmented.pcapng radius-accounting-vendor-attributes.pcap \
            radius-eap-access-request-challenge.pcap; do
  [ -f "../shared/captures/$name" ] && captures+=("../shared/captures/$name")
done
/usr/bin/python3 tests/fuzz/diameter_seeds.py "$seeds" "${captures[@]}"

# New inputs go to the corpus; the seeds stay as they are. A crash leaves its input in build-fuzz/.
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  build-fuzz/tests/fuzz/fuzz_diameter_avp -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
  -max_len=8192 -print_final_stats=1 -artifact_prefix=build-fuzz/ "$corpus" "$seeds"
