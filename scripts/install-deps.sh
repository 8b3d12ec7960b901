#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the running program need.
# Idempotent: asks dpkg what is missing and only then runs apt-get.
set -euo pipefail

PACKAGES=(
  # toolchain
  clang-19 libclang-rt-19-dev lld-19 cmake ninja-build ccache pkg-config git ca-certificates
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  # core libraries
  libboost1.81-dev libboost-url1.81-dev libboost-system1.81-dev
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libgnutls28-dev
  libssl-dev libsodium-dev libcurl4-openssl-dev
  nlohmann-json3-dev libtomlplusplus-dev libcli11-dev libspdlog-dev libfmt-dev
  liblz4-dev uuid-dev libstb-dev
  # clipboard tools and a display for tests
  xclip wl-clipboard xvfb x11-utils
  # symbolised sanitizer reports
  llvm-19
)

missing=()
for p in "${PACKAGES[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [ "$status" = "installed" ] || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}" >&2
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
