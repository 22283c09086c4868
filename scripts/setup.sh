#!/usr/bin/env bash
# Installs the Debian packages (Debian 12 bookworm) of the named sets, only
# when some are missing:
#   run   what building and running zizar needs (scripts/run.sh)
#   test  what only the tests, fuzzers and benchmarks need (scripts/test.sh
#         asks for both sets)
# Usage: bash scripts/setup.sh [run] [test]   (no set: run)
set -euo pipefail
run_packages=(
  cmake ninja-build g++ pkg-config
  libssl-dev libxml2-dev libcurl4-openssl-dev nlohmann-json3-dev libplist-dev
  libmicrohttpd-dev libhwy-dev
)
test_packages=(
  clang libclang-rt-14-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  # the portrait benchmark's peer codecs
  libopenjp2-7-dev libjpeg62-turbo-dev
  # the portrait tests' 64-bit ARM build (clang cross build, run under qemu-user)
  binutils-aarch64-linux-gnu qemu-user
  libc6-dev:arm64 libgcc-12-dev:arm64 libstdc++-12-dev:arm64
  libhwy-dev:arm64 libgtest-dev:arm64 libgmock-dev:arm64
)
packages=()
(($#)) || set -- run
for set in "$@"; do
  case "$set" in
    run) packages+=("${run_packages[@]}") ;;
    test) packages+=("${test_packages[@]}") ;;
    *) echo "setup: unknown package set \"$set\" (run, test)" >&2; exit 2 ;;
  esac
done
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || { echo "setup: run as root or install sudo to install: ${missing[*]}" >&2; exit 1; }
    sudo=(sudo)
  fi
  # arm64 packages install beside the host's (multiarch).
  if [[ " ${missing[*]}" == *:arm64* ]] && ! dpkg --print-foreign-architectures | grep -qx arm64; then
    "${sudo[@]}" dpkg --add-architecture arm64
  fi
  "${sudo[@]}" apt-get update -qq
  # sudo starts the command with a clean environment: the front end is handed
  # over on its command line (env), so apt asks no question.
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
