#!/usr/bin/env bash
# Runs two pktveil binaries on every fixture and public capture, with and without payload slicing,
# and compares output captures, mapping reports, run reports, exit statuses and messages byte for byte.
# Usage: scripts/compare_outputs.sh [-o OPTION]... OLD_BINARY NEW_BINARY [capture ...]
#   -o OPTION  passed to both binaries on every run, in order (e.g. -o --rules -o examples/rules/full.json)
set -uo pipefail
extra=()
while [ $# -gt 0 ] && [ "$1" = -o ]; do
  extra+=("$2")
  shift 2
done
old=$1
new=$2
shift 2
cd "$(dirname "$0")/.."
captures=("$@")
if [ ${#captures[@]} -eq 0 ]; then
  shopt -s nullglob
  captures=(tests/fixtures/*.pcap tests/fixtures/*.pcapng tests/fixtures/*.ts ../shared/captures/*.pcap
            ../shared/captures/*.pcapng)
fi
work=$(mktemp -d /tmp/pktveil-compare-XXXXXX)
trap 'rm -rf "$work"' EXIT
differ=0
for capture in "${captures[@]}"; do
  for mode in slice keep; do
    opts=(--no-progress --overwrite "${extra[@]}")
    [ "$mode" = keep ] && opts+=(--unsupported-payload-policy keep)
    for side in old new; do
      bin=$old; [ "$side" = new ] && bin=$new
      d=$work/$side; mkdir -p "$d"
      "$bin" "${opts[@]}" --map-out "$d/map.json" --report "$d/report.json" "$capture" "$d/out.pcapng" \
        >"$d/stdout" 2>"$d/stderr"
      echo $? >"$d/status"
      # Paths of this run and the times and process ids of log lines differ between any two runs.
      sed -i "s#$work/$side#DIR#g; s/(pktveil:[0-9]*) [0-9:.]*//g" "$d"/stderr "$d"/stdout "$d"/*.json 2>/dev/null
    done
    for f in status stdout stderr out.pcapng map.json report.json; do
      if [ -e "$work/old/$f" ] || [ -e "$work/new/$f" ]; then
        if ! cmp -s "$work/old/$f" "$work/new/$f"; then
          echo "DIFFERENT: $capture ($mode) $f"
          differ=1
        fi
      fi
    done
    rm -rf "$work/old" "$work/new"
  done
done
[ $differ -eq 0 ] && echo "identical: ${#captures[@]} captures, with and without slicing"
exit $differ
