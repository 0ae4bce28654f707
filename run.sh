#!/usr/bin/env bash
# Builds a Release pktveil when needed and runs it with the given arguments.
# Without arguments it anonymizes the bundled example capture.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps.sh
if [ ! -f build/CMakeCache.txt ]; then
  cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DPKTVEIL_TESTS=OFF >/dev/null
fi
cmake --build build --target pktveil -j"$(nproc)" >/dev/null
if [ $# -eq 0 ]; then
  build/pktveil --overwrite examples/sample.pcapng examples/sample-anon.pcapng
  status=$?
  [ $status -eq 0 ] && echo "anonymized capture written to examples/sample-anon.pcapng"
  exit $status
fi
exec build/pktveil "$@"
