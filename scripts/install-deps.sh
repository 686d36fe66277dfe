#!/usr/bin/env bash
# Installs every Debian package that the build, the tests, the demo, the package and the
# benchmark need. Safe to run again; waits for a concurrent apt run.
set -euo pipefail
packages=(
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev
  clang-format clang-tidy python3
  libpcsclite-dev pcscd pcsc-tools vsmartcard-vpcd
  libssl-dev openssl
  libboost1.81-dev nlohmann-json3-dev libyaml-cpp-dev libspdlog-dev
  libgtest-dev libgmock-dev googletest
  iproute2 util-linux curl procps lsof
  dpkg-dev systemd adduser
  libopenjp2-7-dev libturbojpeg0-dev
  chromium
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get -o DPkg::Lock::Timeout=600 update -qq
  apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}"
fi
