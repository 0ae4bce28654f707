#!/usr/bin/env bash
# Benchmark of the full payload profile: pktveil with examples/rules/full.json and the payload kept,
# against the engine's field extraction of the fields pktveil primes under those rules (the same
# dissection work asked for), and of the built-in profile's primed fields, all three interleaved on the
# mixed capture. Writes bench/results/bench-DATE-full.json.
# Usage: bench/run_full.sh [packets] [repetitions]
#   packets      of the mixed capture (default 1000000; bench/work/mixed-N.pcap, made if missing)
#   repetitions  interleaved rounds (default 3; the table gives medians)
set -euo pipefail
cd "$(dirname "$0")/.."
packets=${1:-1000000}
reps=${2:-3}
./scripts/install-deps.sh --tests
dpkg-query -W -f='${Status}' time 2>/dev/null | grep -q "install ok installed" || {
  sudo_cmd=""; [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq time >&2
}
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DPKTVEIL_TESTS=OFF >/dev/null
cmake --build build --target pktveil -j"$(nproc)" >/dev/null
mkdir -p bench/work
capture=bench/work/mixed-$packets.pcap
if [ ! -f "$capture" ]; then
  echo "making $capture" >&2
  /usr/bin/python3 bench/make_capture.py --packets "$packets" "$capture.tmp" && mv "$capture.tmp" "$capture"
fi
exec /usr/bin/python3 bench/run_bench.py --repetitions "$reps" --mix "mixed=$capture" --target mixed=1.0 \
  --rules examples/rules/full.json --unsupported-payload-policy keep --label full
