#!/usr/bin/env bash
# Installs every Debian package that building, testing and the demo need.
# Idempotent: does nothing when everything is already there.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
  libabsl-dev libfmt-dev libxxhash-dev liblz4-dev libisal-dev uuid-dev libasio-dev
  liblua5.1-0-dev lua5.1 luajit lua-busted neovim
  libgtest-dev libgmock-dev libbenchmark-dev openssl binutils
  nlohmann-json3-dev zlib1g-dev xxhash clang lld
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}" >&2
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
