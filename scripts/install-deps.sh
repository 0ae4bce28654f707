#!/usr/bin/env bash
# Installs the Debian packages the build, the tool and the tests need, only those that are missing.
set -euo pipefail
packages=(build-essential cmake pkg-config libglib2.0-dev libwireshark-dev libwiretap-dev libwsutil-dev zlib1g-dev)
if [ "${1:-}" = "--tests" ]; then
  packages+=(googletest libgtest-dev tshark python3 python3-scapy)
fi
# The libFuzzer targets (scripts/fuzz-sip.sh, scripts/fuzz-diameter.sh): clang with its runtime, scapy
# for the Diameter seeds.
if [ "${1:-}" = "--fuzz" ]; then
  packages+=(googletest libgtest-dev clang libclang-rt-dev python3 python3-scapy)
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  echo "installing: ${missing[*]}" >&2
  $sudo_cmd apt-get update -qq
  # tshark asks whether non-root users may capture; the answer does not matter here.
  echo "wireshark-common wireshark-common/install-setuid boolean false" | $sudo_cmd debconf-set-selections
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "${missing[@]}" >&2
fi
