#!/usr/bin/env bash
# Distinct-value scaling: pktveil against the engine's field extraction (the same primed fields) on
# captures whose pseudonym tables fill up: 1,000,000 distinct public IPv4 addresses in 200,000 packets,
# and 200,000 distinct IPv6 /64s and host names in 200,000 packets (bench/make_distinct.py).
# Usage: bench/run_distinct.sh [packets] [repetitions]   (needs build/pktveil, Release)
set -euo pipefail
cd "$(dirname "$0")/.."
packets=${1:-200000}
reps=${2:-2}
mkdir -p bench/work
fields=$(/usr/bin/python3 -c 'import sys; sys.path.insert(0, "bench"); import run_bench; print(" ".join("-e " + f for f in run_bench.registered_fields()))')
for kind in ipv4 ipv6; do
  capture=bench/work/distinct-${kind}-${packets}.pcap
  small=bench/work/distinct-${kind}-1000.pcap
  [ -f "$capture" ] || /usr/bin/python3 bench/make_distinct.py "$kind" "$capture" --packets "$packets"
  [ -f "$small" ] || /usr/bin/python3 bench/make_distinct.py "$kind" "$small" --packets 1000
  echo "== $kind $packets packets, load average: $(cut -d' ' -f1-3 /proc/loadavg)"
  for ((i = 0; i < reps; i++)); do
    for prog in pktveil tshark; do
      if [ "$prog" = pktveil ]; then
        cmd=(build/pktveil --no-progress --overwrite "$capture" bench/work/out.pcapng)
      else
        # shellcheck disable=SC2086
        cmd=(tshark -n -r "$capture" -T fields $fields)
      fi
      /usr/bin/time -f "$prog wall %e s cpu %U+%S s rss %M KiB" "${cmd[@]}" > /dev/null 2> bench/work/time.txt || true
      tail -1 bench/work/time.txt
    done
  done
  /usr/bin/time -f "pktveil 1000-packet prefix rss %M KiB" build/pktveil --no-progress --overwrite "$small" \
    bench/work/out-small.pcapng 2>&1 >/dev/null | tail -1
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
