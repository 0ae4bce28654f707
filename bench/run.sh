#!/usr/bin/env bash
# Benchmark: builds Release, makes one capture per traffic mix (each by its generator, with its own
# distinct values), then times pktveil and the engine's field extraction on each, interleaved, and
# prints a table for every mix.
# Usage: bench/run.sh [packets] [repetitions] [mix ...]
#   packets      per traffic mix (default 200000); the large-frame mixes get packets/2 frames of
#                9,000 bytes, the random-payload one also a prefix of a quarter of that
#   repetitions  interleaved runs of each program per mix (default 3)
#   mix          any of: mixed dns tls mobile voip shared large random (default: all)
set -euo pipefail
cd "$(dirname "$0")/.."
packets=${1:-200000}
reps=${2:-3}
shift $(( $# < 2 ? $# : 2 ))
mixes=("$@")
[ ${#mixes[@]} -gt 0 ] || mixes=(mixed dns tls mobile voip shared large random)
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
frames=$((packets / 2))
py=/usr/bin/python3
args=()
make_once() {   # output, generator command...
  local out=$1; shift
  [ -f "$out" ] || { echo "making $out" >&2; "$@" "$out.tmp" && mv "$out.tmp" "$out"; }
}
for mix in "${mixes[@]}"; do
  case $mix in
    mixed)
      capture=bench/work/mixed-$packets.pcap
      make_once "$capture" $py bench/make_capture.py --packets "$packets"
      args+=(--mix "mixed=$capture")
      # Every distinct value occurs within the first 65,000 packets: a prefix shows the memory growth.
      if [ "$packets" -ge 650000 ]; then
        make_once "bench/work/mixed-$((packets / 10)).pcap" $py bench/make_capture.py --packets $((packets / 10))
        args+=(--prefix "mixed=bench/work/mixed-$((packets / 10)).pcap")
      fi ;;
    dns|tls|mobile|voip)
      capture=bench/work/$mix-$packets.pcap
      make_once "$capture" $py "bench/make_$mix.py" --packets "$packets"
      args+=(--mix "$mix=$capture") ;;
    shared)
      # The public captures pktveil anonymizes appended together (a capture it refuses fail-closed, on
      # its own or after the others, e.g. when their IPv6 interface identifiers of one /64 exhaust the
      # pseudonyms of that shape, would stop the whole run), appended as many times as needed to reach
      # about `packets` packets. Repeating them adds no new value.
      shopt -s nullglob
      files=()
      for f in ../shared/captures/*.pcap ../shared/captures/*.pcapng; do
        mergecap -a -F pcapng -w bench/work/shared-probe-in.pcapng "${files[@]}" "$f"
        if build/pktveil --no-progress --overwrite bench/work/shared-probe-in.pcapng bench/work/shared-probe.pcapng \
             >/dev/null 2>&1; then
          files+=("$f")
        else
          echo "shared mix: leaving out $(basename "$f"), which pktveil refuses after the ones before it" >&2
        fi
      done
      shopt -u nullglob
      rm -f bench/work/shared-probe.pcapng bench/work/shared-probe-in.pcapng
      if [ ${#files[@]} -eq 0 ]; then echo "no usable captures in ../shared/captures: mix skipped" >&2; continue; fi
      one=$(capinfos -c -M "${files[@]}" | awk '/Number of packets/ {s += $NF} END {print s}')
      copies=$(( (packets + one - 1) / one ))
      tag=$(printf '%s\n' "${files[@]}" | md5sum | cut -c1-8)   # which files: a new set is a new capture
      capture=bench/work/shared-${#files[@]}files-$tag-x$copies.pcapng
      list=(); for ((k = 0; k < copies; k++)); do list+=("${files[@]}"); done
      [ -f "$capture" ] || mergecap -a -F pcapng -w "$capture" "${list[@]}"
      args+=(--mix "shared=$capture") ;;
    large)
      capture=bench/work/large-$frames.pcap
      make_once "$capture" $py bench/make_large.py --frames "$frames"
      args+=(--mix "large=$capture" --target "large=1.0") ;;
    random)
      capture=bench/work/random-$frames.pcap
      make_once "$capture" $py bench/make_large.py --payload random --frames "$frames"
      make_once "bench/work/random-$((frames / 4)).pcap" $py bench/make_large.py --payload random --frames $((frames / 4))
      args+=(--mix "random=$capture" --prefix "random=bench/work/random-$((frames / 4)).pcap" --target "random=1.0") ;;
    *) echo "unknown mix: $mix" >&2; exit 2 ;;
  esac
done
exec $py bench/run_bench.py --repetitions "$reps" "${args[@]}"
