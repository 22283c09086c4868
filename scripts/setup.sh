#!/usr/bin/env bash
# Installs the Debian packages the build needs, only when some are missing.
set -euo pipefail
packages=(
  cmake ninja-build clang libclang-rt-14-dev g++ pkg-config
  libssl-dev libxml2-dev libcurl4-openssl-dev nlohmann-json3-dev libplist-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libmicrohttpd-dev
  libhwy-dev libopenjp2-7-dev libjpeg62-turbo-dev
  # the portrait tests' 64-bit ARM build (clang cross build, run under qemu-user)
  binutils-aarch64-linux-gnu qemu-user
  libc6-dev:arm64 libgcc-12-dev:arm64 libstdc++-12-dev:arm64
  libhwy-dev:arm64 libgtest-dev:arm64 libgmock-dev:arm64
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || { echo "setup: run as root or install sudo to install: ${missing[*]}" >&2; exit 1; }
    sudo="sudo"
  fi
  # arm64 packages install beside the host's (multiarch).
  if [[ " ${missing[*]}" == *:arm64* ]] && ! dpkg --print-foreign-architectures | grep -qx arm64; then
    $sudo dpkg --add-architecture arm64
  fi
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
fi
