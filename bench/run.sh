#!/usr/bin/env bash
# Benchmark: builds Release, makes a 1,000,000-packet mixed capture and a 100,000-packet prefix with the
# same distinct values, then times pktveil, the engine's field extraction and the address-only peers.
# Usage: bench/run.sh [packets] [repetitions]
set -euo pipefail
cd "$(dirname "$0")/.."
packets=${1:-1000000}
reps=${2:-3}
./scripts/install-deps.sh --tests
missing=()
for p in tcpreplay pktanon time; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=""; [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "${missing[@]}" >&2
fi
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DPKTVEIL_TESTS=OFF >/dev/null
cmake --build build --target pktveil -j"$(nproc)" >/dev/null
mkdir -p bench/work
capture=bench/work/mixed-${packets}.pcap
prefix=bench/work/mixed-${packets}-prefix.pcap
[ -f "$capture" ] || /usr/bin/python3 bench/make_capture.py "$capture" --packets "$packets"
[ -f "$prefix" ] || /usr/bin/python3 bench/make_capture.py "$prefix" --packets $((packets / 10))
/usr/bin/python3 bench/run_bench.py --capture "$capture" --prefix-capture "$prefix" --repetitions "$reps"
