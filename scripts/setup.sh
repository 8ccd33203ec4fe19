#!/usr/bin/env bash
# Installs the Debian packages the project needs, only those that are missing.
# Idempotent: a machine that has everything is left alone (no apt-get update).
set -euo pipefail

packages=(
  g++ cmake ninja-build make pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libfmt-dev nlohmann-json3-dev
  libcurl4-openssl-dev libssl-dev libcpp-httplib-dev
  libyaml-cpp-dev libre2-dev libsqlite3-dev
  libnats-dev nats-server libgit2-dev zlib1g-dev git
  ripgrep fd-find bash python3
  golang-go golang-github-traefik-yaegi-dev golang-github-mattn-go-sqlite3-dev
  golang-gopkg-yaml.v3-dev golang-github-nats-io-go-nats-dev
)

# `setup.sh fuzz` adds what `make fuzz` needs: clang and its libFuzzer and
# sanitizer runtimes. `make test` never needs them.
if [ "${1:-}" = fuzz ]; then
  packages+=(clang libclang-rt-dev)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "setup: installing ${missing[*]}"
sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
